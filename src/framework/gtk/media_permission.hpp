#pragma once
// Which capture requests of a web view are granted: only the application's own pages get the
// microphone and the screen; a request that includes a camera (a video device that is not the
// screen) is denied as a whole, whatever else it asks for. WebKit reports a screen request as
// both a video and a display device.

namespace vantrel::framework::gtk {

struct MediaRequest {
  bool own_origin = false;
  bool audio = false;    // a microphone
  bool video = false;    // a video device: a camera, or the screen (see display)
  bool display = false;  // the screen
};

constexpr bool grant_media_request(const MediaRequest& r) noexcept {
  if (!r.own_origin) return false;
  const bool camera = r.video && !r.display;
  if (camera) return false;
  return r.audio || r.display;
}

}  // namespace vantrel::framework::gtk
