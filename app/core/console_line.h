// The lines of the debug console: every part of the app logs through it, and
// some of what it logs came from remote hosts (banners, error texts, file
// names). Control characters in the text are shown, not obeyed, so such text
// cannot forge, recolour or hide console lines; the console's own colouring by
// the line's level marker is added afterwards.
#pragma once

#include <string>
#include <string_view>

namespace ternova {

/// `text` with every control character other than a line feed, a carriage
/// return right before one, and a tab written visibly, in cat -v's notation:
/// C0 controls as "^@".."^_", DEL as "^?", C1 controls (U+0080..U+009F) as
/// "M-^@".."M-^_".
std::string neutralizeControls(std::string_view text);

/// The console line for `text`, neutralised and then coloured by how it begins:
/// "[Error]" or "[Security Warning]" bold red, "[Info]" bold blue, "[Notice]"
/// bold yellow, all of the line; "$ " a green prompt with the rest uncoloured;
/// anything else as it is. Without the trailing line break.
std::string consoleLine(std::string_view text);

}  // namespace ternova
