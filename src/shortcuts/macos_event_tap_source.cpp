// The modifier source of macOS: a listen-only event tap for the modifier-change events on a
// thread of its own, with the accessibility trust check that the tap needs.
#ifdef __APPLE__

#include <ApplicationServices/ApplicationServices.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/log.hpp"
#include "shortcuts/modifier_source.hpp"

namespace vantrel::shortcuts {
namespace {

const log::Logger* logger() {
  return log::get("app::commands::native_shortcut_commands::macos_native_listener");
}

// Together 0x1E0000: a word such as 0x20102 is cut to 0x20000, so on_flags sees no other bits.
constexpr std::uint64_t kModifierMask = 0x20000 | 0x40000 | 0x80000 | 0x100000;

class EventTapModifierSource final : public ModifierSource {
 public:
  ~EventTapModifierSource() override { stop(); }

  // Blocks until run answers through ready, which lives on this stack. After a failure run has
  // nothing left to do but return, so the thread is joined here.
  std::expected<void, std::string> start(Callbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    std::promise<std::expected<void, std::string>> ready;
    auto answer = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    auto result = answer.get();
    if (!result && thread_.joinable()) thread_.join();
    return result;
  }

  // stopping_ is set before the run loop is ended, so that run does not take this for an end of
  // its own and call on_end. loop_ is still null when no tap was made.
  void stop() override {
    stopping_ = true;
    if (loop_) CFRunLoopStop(loop_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static CGEventRef raw_callback(CGEventTapProxy, CGEventType type, CGEventRef event, void* user) {
    auto* self = static_cast<EventTapModifierSource*>(user);
    if (type != kCGEventFlagsChanged) return event;
    auto flags = static_cast<std::uint64_t>(CGEventGetFlags(event)) & kModifierMask;
    if (self->callbacks_.on_flags) self->callbacks_.on_flags(flags);
    return event;
  }

  // Answers ready once on each path; after a success it stays in CFRunLoopRun, which calls
  // raw_callback on this thread for the tap's events.
  void run(std::promise<std::expected<void, std::string>>& ready) {
    // An autorelease pool for the life of the thread.
    id pool = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(
        reinterpret_cast<id>(objc_getClass("NSAutoreleasePool")), sel_registerName("new"));
    (void)pool;
    CFMachPortRef tap = CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                                         CGEventMaskBit(kCGEventFlagsChanged), &raw_callback, this);
    if (!tap) {
      std::string text =
          "Native modifier shortcut listener failed to start (CGEventTapCreate returned null).";
      logger()->error("{}", text);
      ready.set_value(std::unexpected(text));
      return;
    }
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
    if (!source) {
      std::string text =
          "Native modifier shortcut listener failed to start (CFMachPortCreateRunLoopSource returned null).";
      logger()->error("{}", text);
      CFRelease(tap);
      ready.set_value(std::unexpected(text));
      return;
    }
    // Stored before the answer goes out, so a stop after a successful start finds the loop to end.
    loop_ = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop_, source, kCFRunLoopCommonModes);
    CGEventTapEnable(tap, true);
    // From here on start may return and destroy the promise, so ready is not touched again.
    ready.set_value({});
    CFRunLoopRun();
    CFRelease(source);
    CFRelease(tap);
    if (!stopping_ && callbacks_.on_end) callbacks_.on_end();
  }

  Callbacks callbacks_;
  std::thread thread_;
  std::atomic<CFRunLoopRef> loop_{nullptr};
  std::atomic<bool> stopping_{false};
};

}  // namespace

// No header declares this factory or the trust check below; modifier_source.cpp repeats both
// signatures, which must stay the same.
std::unique_ptr<ModifierSource> make_event_tap_modifier_source() {
  return std::make_unique<EventTapModifierSource>();
}

// Reads the present answer and shows no prompt; register_shortcut opens the settings pane itself
// when asked to.
bool macos_accessibility_trusted() { return AXIsProcessTrusted(); }

}  // namespace vantrel::shortcuts

#endif
