#pragma once

// Base of every object that holds Direct3D resources which do not survive a
// device reset. The object is registered with the device wrapper for its whole
// lifetime and is told to let go of those resources before every reset, and
// that the device is usable again after a reset that succeeded.
class CDeviceObject
{
public:
    CDeviceObject();
    virtual ~CDeviceObject();

    // Releases every resource a reset would invalidate; may come twice in a row.
    virtual void OnDeviceLost() = 0;
    // After a reset that succeeded: the device takes new resources again. Objects that make
    // theirs on next use do nothing here.
    virtual void OnDeviceRestored() {}

private:
    CDeviceObject(const CDeviceObject&) = delete;
    CDeviceObject& operator=(const CDeviceObject&) = delete;
};
