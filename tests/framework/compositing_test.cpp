// When the web views draw with OpenGL: with a GPU that OpenGL can use and no request for software
// rendering, or in a run WebDriver drives, unless VANTREL_HARDWARE_ACCELERATION says otherwise.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/gtk/compositing.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::framework::gtk {
namespace {

// The cases fix an order of precedence. A setting of 1 or 0 decides at once, even against
// WebDriver; other values, such as yes or an empty text, are ignored. Next comes a WebDriver run,
// which gives OpenGL despite a missing GPU and a request for software rendering. Then such a
// request turns it off, where 0 and empty count as no request. Last, the presence of a GPU
// decides.
TEST(Compositing, OpenGlOnlyWithAGpuUnlessTheSettingDecides) {
  struct Case {
    const char* name;
    CompositingInputs in;
    bool opengl;
  } cases[] = {
      {"a GPU", {nullptr, nullptr, true, false}, true},
      {"no GPU", {nullptr, nullptr, false, false}, false},
      {"a GPU, software rendering asked for", {nullptr, "1", true, false}, false},
      {"a GPU, software rendering asked for as \"True\"", {nullptr, "True", true, false}, false},
      {"a GPU, software rendering turned off", {nullptr, "0", true, false}, true},
      {"a GPU, software rendering empty", {nullptr, "", true, false}, true},
      {"no GPU, the setting on", {"1", nullptr, false, false}, true},
      {"software rendering, the setting on", {"1", "1", true, false}, true},
      {"a GPU, the setting off", {"0", nullptr, true, false}, false},
      {"a GPU, the setting neither 0 nor 1", {"yes", nullptr, true, false}, true},
      {"no GPU, the setting empty", {"", nullptr, false, false}, false},
      {"no GPU, driven by WebDriver", {nullptr, "1", false, true}, true},
      {"no GPU, driven by WebDriver, the setting off", {"0", nullptr, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(use_hardware_acceleration(c.in), c.opengl) << c.name;
}

// Uses a temporary folder, so the graphics devices of the machine running the test do not matter.
// The entries are empty ordinary files, so the name is what tells renderD128 from card0. A missing
// folder gives false, not an error.
TEST(Compositing, AGpuIsARenderNodeNotACardNode) {
  test_support::TempFolder dir;
  const auto dri = dir.path() / "dri";
  EXPECT_FALSE(gpu_render_node_present(dri)) << "no folder";
  std::filesystem::create_directories(dri / "by-path");
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(gpu_render_node_present(dri)) << "a display controller only";
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(gpu_render_node_present(dri));
}

}  // namespace
}  // namespace vantrel::framework::gtk
