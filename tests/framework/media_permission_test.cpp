// The web view's capture requests: the application's own pages get the microphone and the
// screen, never the camera, also not when the request asks for the microphone as well.
#include <gtest/gtest.h>

#include "framework/gtk/media_permission.hpp"

namespace vantrel::framework::gtk {
namespace {

TEST(MediaPermission, OwnPagesGetMicrophoneAndScreenButNeverTheCamera) {
  struct Case {
    const char* name;
    MediaRequest request;
    bool granted;
  } cases[] = {
      {"microphone", {true, true, false, false}, true},
      {"screen", {true, false, true, true}, true},
      {"screen with its sound", {true, true, true, true}, true},
      {"camera", {true, false, true, false}, false},
      {"microphone and camera", {true, true, true, false}, false},
      {"nothing", {true, false, false, false}, false},
      {"microphone for another origin", {false, true, false, false}, false},
      {"screen for another origin", {false, false, true, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_media_request(c.request), c.granted) << c.name;
}

}  // namespace
}  // namespace vantrel::framework::gtk
