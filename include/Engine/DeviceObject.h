#pragma once

// Base of every object that holds Direct3D resources which do not survive a
// device reset. The object is registered with the device wrapper for its whole
// lifetime and is told to let go of those resources before every reset.
class CDeviceObject
{
public:
    CDeviceObject();
    virtual ~CDeviceObject();

    // Releases every resource a reset would invalidate; may come twice in a row.
    virtual void OnDeviceLost() = 0;

private:
    CDeviceObject(const CDeviceObject&) = delete;
    CDeviceObject& operator=(const CDeviceObject&) = delete;
};
