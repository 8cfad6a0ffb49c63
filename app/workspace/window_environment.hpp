// The values the window hands to every view below it: the theme palette, the size facts of
// the workspace that size the conversation column, and the action that opens an artifact
// named in a transcript row. A view outside the window reads the defaults.
//
//   EnvironmentValues<qt::WorkspacePalette> env{.palette = lightPalette};
//   if (env.workspaceLayout != next.workspaceLayout) relayout();   // the opener never counts
#pragma once

#include <functional>
#include <string>

namespace velinto::workspace {

struct WorkspaceLayout {
  double width = 1180;                  // the workspace's current width
  double maxConversationMeasure = 1040; // the widest the conversation column may grow
  bool railHidden = false;
  friend bool operator==(const WorkspaceLayout&, const WorkspaceLayout&) = default;
};

// Opens an artifact reference; two openers always compare equal, so installing a new action
// is never a change of the environment.
struct ArtifactOpener {
  std::function<void(const std::string&)> call = [](const std::string&) {};
  friend bool operator==(const ArtifactOpener&, const ArtifactOpener&) { return true; }
};

// `Palette` is the toolkit's palette value; its default is the light palette.
template <typename Palette>
struct EnvironmentValues {
  Palette palette{};
  WorkspaceLayout workspaceLayout{};
  ArtifactOpener openArtifact{};
  friend bool operator==(const EnvironmentValues&, const EnvironmentValues&) = default;
};

}  // namespace velinto::workspace
