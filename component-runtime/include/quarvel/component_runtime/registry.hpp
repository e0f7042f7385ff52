// The in-memory set of registered component manifests, by name in byte order.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime {

struct ComponentRecord {
    ComponentManifest manifest;
};

class RegistryError {
public:
    enum class Kind { AlreadyRegistered };
    static RegistryError already_registered(std::string name) { return RegistryError(std::move(name)); }
    Kind kind() const { return Kind::AlreadyRegistered; }
    const std::string& name() const { return name_; }
    std::string message() const;  // "component {name} is already registered"
    bool operator==(const RegistryError&) const = default;

private:
    explicit RegistryError(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

class ComponentRegistry {
public:
    // Takes the manifest; a name already present is refused and the manifest dropped.
    // (`register` itself is a C++ keyword.)
    Result<std::reference_wrapper<const ComponentRecord>, RegistryError> register_component(ComponentManifest manifest);

    const ComponentRecord* find(const std::string& name) const;
    const std::map<std::string, ComponentRecord>& records() const { return records_; }
    std::size_t size() const { return records_.size(); }

private:
    std::map<std::string, ComponentRecord> records_;
};

}  // namespace quarvel::component_runtime
