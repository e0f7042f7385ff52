#include "quarvel/component_runtime/registry.hpp"

namespace quarvel::component_runtime {

std::string RegistryError::message() const { return "component " + name_ + " is already registered"; }

Result<std::reference_wrapper<const ComponentRecord>, RegistryError> ComponentRegistry::register_component(
    ComponentManifest manifest) {
    auto existing = records_.find(manifest.name);
    if (existing != records_.end()) return fail(RegistryError::already_registered(manifest.name));
    std::string name = manifest.name;
    auto [it, inserted] = records_.emplace(std::move(name), ComponentRecord{std::move(manifest)});
    return std::cref(it->second);
}

const ComponentRecord* ComponentRegistry::find(const std::string& name) const {
    auto it = records_.find(name);
    return it == records_.end() ? nullptr : &it->second;
}

}  // namespace quarvel::component_runtime
