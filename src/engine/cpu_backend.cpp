/*
 * Wraps a VulkanBackend created with both numeric arguments at 0, prefixing any creation error
 * with "cpu_backend".
 */
#include "engine/cpu_backend.h"

namespace zelto::engine {

Result<std::shared_ptr<CPUBackend>> CPUBackend::Create(const std::string& libPath) {
  auto inner = VulkanBackend::Create(libPath, 0, 0);
  if (!inner) return Error::Wrap("cpu_backend", inner.error());
  return std::shared_ptr<CPUBackend>(new CPUBackend(std::move(*inner)));
}

}  // namespace zelto::engine
