// The composer's controls row as data: for each control what it shows, whether it is
// enabled, its opacity, help and accessible name, and which menu entries it offers. The
// views draw exactly this; the rules are tested headless from a table of cases.
//
//   ControlsFacts f{.surfaceReady = true, .hasInput = true};
//   ControlsState s = controlsState(f);   // s.send.enabled, s.send.help == "Send message (right-click for options)"
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velinto::composer {

// What the row is built from (computed by the composer at render time).
struct ControlsFacts {
  bool surfaceReady = false;
  bool modelReady = true;       // sendModelReady
  bool busy = false;            // the conversation is busy or generating an instant image
  bool instantGenerating = false;
  bool hasInput = false;
  bool sendingNow = false;      // the conversation is sending, or this draft is being dispatched
  bool pendingSend = false;     // this draft waits for its model
  bool voiceActive = false;
  bool instantImageMode = false;  // the draft's image mode is `instant`
  bool hasAttachments = false;
  double layoutWidth = 1280;
  std::optional<std::string> modelTitle{};  // the current model's human name
};

// One entry of a send menu: the delivery mode it sends with, or "sideAsk".
struct SendEntry {
  std::string title, symbol, mode;
  bool enabled = true;
  bool separatorBefore = false;
};

struct ControlState {
  bool present = true, enabled = true;
  double opacity = 1.0;
  std::string help, accessibleName, symbol;
};

struct ControlsState {
  ControlState attach, model, voice, stop, sendOptions, send;
  std::string modelTitle;      // "Choose model" when there is none
  int modelTitleMaxWidth = 168;
  bool stopMode = false;       // the send button stops the turn (Escape)
  bool sendWhenReadyPill = false;
  bool sendArmed = false;
  std::vector<SendEntry> sendOptionsEntries;  // the "…" menu while a turn runs
  std::vector<SendEntry> sendContextEntries;  // the send button's right-click menu
};

ControlsState controlsState(const ControlsFacts& facts);

// The ghost button style's look for its state.
struct GhostLook {
  bool titleInk = false;       // label in `panelTitle` (else `placeholder`)
  bool background = false;     // `selection` at 0.6 behind the label
  double opacity = 1.0;
};
GhostLook ghostLook(bool enabled, bool hovered, bool pressed);

// The composer box's border for its state.
enum class BoxBorder { control, controlStrong, controlFaint, fieldLine };
struct BoxLook {
  BoxBorder border = BoxBorder::fieldLine;
  double borderOpacity = 1.0;
  double shadowOpacity = 0.0;
};
BoxLook boxLook(bool dropActive, bool focused, bool armed);

}  // namespace velinto::composer
