// How the app names the modifier of its keyboard shortcuts to the user: the
// Control key, except on macOS where shortcuts take the Command key (Qt maps
// "Ctrl" in a key sequence to it there).
#pragma once

#include <string>
#include <string_view>

namespace ternova {

#if defined(__APPLE__)
inline constexpr std::string_view kShortcutModifierName = "Cmd";
#else
inline constexpr std::string_view kShortcutModifierName = "Ctrl";
#endif

/// The modifier's name, "+" and `key`: "Ctrl+R" here.
inline std::string shortcutText(std::string_view key) {
  std::string text(kShortcutModifierName);
  text += '+';
  text += key;
  return text;
}

}  // namespace ternova
