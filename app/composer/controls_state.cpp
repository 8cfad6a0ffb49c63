#include "app/composer/controls_state.hpp"

#include "app/composer/composer_rules.hpp"

namespace velinto::composer {

namespace {

std::vector<SendEntry> busyEntries(const ControlsFacts& f, bool enabled) {
  std::vector<SendEntry> out = {
      {"Interrupt now", "bolt.fill", "interruptNow", enabled, false},
      {"Steer current turn", "arrow.turn.up.right", "steer", enabled, false},
      {"Queue follow-up", "tray.and.arrow.down", "followUp", enabled, false},
  };
  if (!f.hasAttachments) out.push_back({"Side Ask", "bubble.left.and.bubble.right", "sideAsk", enabled, false});
  return out;
}

}  // namespace

ControlsState controlsState(const ControlsFacts& f) {
  ControlsState s;
  const bool stopMode = f.busy && !f.hasInput;
  s.stopMode = stopMode;

  s.attach = {true, f.surfaceReady, 1.0, "Attach, image mode, or queue to Todo", "Attach", "plus"};

  s.modelTitle = f.modelTitle.value_or("Choose model");
  s.modelTitleMaxWidth = compactWidth(f.layoutWidth) ? 96 : 168;
  s.model = {!f.voiceActive, !f.busy, 1.0, "Choose model", "Choose model", "chevron.down"};
  s.voice = {!f.voiceActive, f.surfaceReady && !f.busy, 1.0, "Voice", "Voice", "mic"};

  const bool busyGroup = f.busy && f.hasInput && !f.instantGenerating;
  s.stop = {busyGroup, true, 1.0, "Stop generation (Esc)", "Stop generation", "stop.fill"};
  const bool menusAllowed = f.surfaceReady && f.modelReady && !f.pendingSend && !f.voiceActive && !f.instantImageMode;
  s.sendOptions = {busyGroup && menusAllowed, true, 1.0, "Send options", "Send options", "ellipsis"};
  if (s.sendOptions.present) {
    s.sendOptionsEntries.push_back({"Add to Todo", "checklist", "queueTodo", !f.sendingNow, false});
    for (auto& e : busyEntries(f, !f.sendingNow)) s.sendOptionsEntries.push_back(e);
  }

  s.sendWhenReadyPill = !f.modelReady && !f.busy && f.hasInput && !f.pendingSend;
  s.sendArmed = stopMode || (f.hasInput && !f.sendingNow && !f.voiceActive);
  const bool waiting = f.pendingSend && !f.modelReady;
  s.send.enabled = f.surfaceReady && !f.voiceActive && !f.sendingNow && (stopMode || f.hasInput) && !waiting;
  s.send.opacity = (!f.surfaceReady || f.voiceActive || f.sendingNow || waiting) ? 0.4 : 1.0;
  if (stopMode) {
    s.send.help = "Stop generation (Esc)";
    s.send.accessibleName = "Stop generation";
    s.send.symbol = "stop.fill";
  } else {
    s.send.help = f.modelReady ? "Send message (right-click for options)" : "Send when a model is ready";
    s.send.accessibleName = f.modelReady ? "Send message" : "Send when ready";
    s.send.symbol = "arrow.up";
  }
  if (menusAllowed && f.hasInput) {
    s.sendContextEntries = {{"Send now", "arrow.up.circle", "auto", true, false},
                            {"Add to Todo", "checklist", "queueTodo", true, false}};
    if (f.busy) {
      auto busy = busyEntries(f, true);
      busy.front().separatorBefore = true;
      for (auto& e : busy) s.sendContextEntries.push_back(e);
    }
  }
  return s;
}

GhostLook ghostLook(bool enabled, bool hovered, bool pressed) {
  return {hovered && enabled, pressed || (hovered && enabled), enabled ? 1.0 : 0.42};
}

BoxLook boxLook(bool dropActive, bool focused, bool armed) {
  BoxLook look;
  if (dropActive) {
    look.border = BoxBorder::control;
  } else if (focused) {
    look.border = armed ? BoxBorder::controlStrong : BoxBorder::controlFaint;
    look.borderOpacity = armed ? 0.55 : 0.32;
  }
  look.shadowOpacity = focused ? 0.16 : 0.0;
  return look;
}

}  // namespace velinto::composer
