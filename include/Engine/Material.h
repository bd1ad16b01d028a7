#pragma once

#include <memory>
#include <string>

#include <Engine/Effect/EffectUpdate.h>

// A scene material. Placeholder: a named effect-update observer that does nothing on reloads.
class Material : public EffectUpdateObserver
{
public:
    explicit Material(const std::string& name) : m_strName(name) {}
    ~Material() override = default;

    const std::string& GetName() const { return m_strName; }
    void OnEffectsUpdated(std::weak_ptr<Effect>) override {}

private:
    std::string m_strName;
};
