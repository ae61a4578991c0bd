#pragma once
// Whether the web views paint and composite with OpenGL (WebKit's hardware acceleration) or on
// the CPU. Where OpenGL is a software renderer (Mesa's llvmpipe: the machine has no GPU render
// node, or LIBGL_ALWAYS_SOFTWARE asks for it), the OpenGL path costs the web process its shader
// compiles at every start and each frame's compositing in software, and the CPU path draws the
// same page in a fraction of that time; its price is blurred box shadows, which it paints slowly
// (a view full of shadowed controls scrolls at a few frames a second). A run driven by
// WebKitWebDriver keeps OpenGL: WebKit's automation screenshot waits for the next frame, and a
// page at rest drawn on the CPU paints none. VANTREL_HARDWARE_ACCELERATION=1 (or 0) decides it
// whatever the machine and the run.

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantrel::framework::gtk {

struct CompositingInputs {
  const char* hardware_acceleration = nullptr;  // VANTREL_HARDWARE_ACCELERATION, unset: nullptr
  const char* libgl_always_software = nullptr;  // LIBGL_ALWAYS_SOFTWARE
  bool gpu_render_node = false;                 // a /dev/dri/renderD* device exists
  bool automation = false;                      // WebKitWebDriver may drive the web views
};

// A boolean variable as Mesa reads it: "1", "true", "y" or "yes", in any case.
constexpr bool says_yes(std::string_view value) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view yes : {"1", "true", "y", "yes"}) {
    if (yes.size() != value.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < yes.size(); ++i) same = same && lower(value[i]) == yes[i];
    if (same) return true;
  }
  return false;
}

constexpr bool use_hardware_acceleration(const CompositingInputs& in) noexcept {
  if (in.hardware_acceleration) {
    const std::string_view wanted = in.hardware_acceleration;
    if (wanted == "1") return true;
    if (wanted == "0") return false;
  }
  if (in.automation) return true;
  if (in.libgl_always_software && says_yes(in.libgl_always_software)) return false;
  return in.gpu_render_node;
}

// True when `dri` holds a render node (renderD128, ...): a GPU driver that OpenGL can use.
inline bool gpu_render_node_present(const std::filesystem::path& dri = "/dev/dri") {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

// The decision for this process, from its environment and /dev/dri.
inline bool hardware_acceleration_from_environment(bool automation) {
  CompositingInputs in;
  in.automation = automation;
  in.hardware_acceleration = std::getenv("VANTREL_HARDWARE_ACCELERATION");
  in.libgl_always_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  in.gpu_render_node = gpu_render_node_present();
  return use_hardware_acceleration(in);
}

}  // namespace vantrel::framework::gtk
