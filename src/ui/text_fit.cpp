// Shortening text to a width, one whole character at a time from the end.
#include "ui/text_fit.h"

namespace sorvane {

void drop_last_character(std::string& text) {
  std::size_t n = text.size();
  if (n == 0) return;
  --n;
  // Walk back over continuation bytes to the character's lead byte; a text with no lead
  // byte before them (not valid UTF-8) is emptied.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
  text.resize(n);
}

std::string fit_text_to_width(std::string text, float max_width,
                              const std::function<float(std::string_view)>& measure) {
  while (!text.empty() && measure(text) > max_width) drop_last_character(text);
  return text;
}

}  // namespace sorvane
