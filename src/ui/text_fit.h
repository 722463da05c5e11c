// Cutting a one-line text to a width: whole UTF-8 characters come off its end until the
// measured width fits, without an ellipsis. The measure is handed in, so the rule runs
// the same with the window's font and with a stand-in in tests; no window types here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sorvane {

// Removes the last UTF-8 character: the last byte and the continuation bytes
// (10xxxxxx) before it, up to the byte that starts the character. Empty stays empty.
void drop_last_character(std::string& text);

// While `text` is not empty and measure(text) > max_width, drops its last character. A
// width that is not a number never exceeds, so the text stays whole.
std::string fit_text_to_width(std::string text, float max_width,
                              const std::function<float(std::string_view)>& measure);

}  // namespace sorvane
