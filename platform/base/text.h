// Number text as the program prints and stores it: shortest round-trip floats (the fewest
// digits that read back to the same value), whole values keeping ".0" where a float is
// written as JSON. "{}" / "{:.2}" message templates go through {fmt}, which fills them the
// same way (integers in decimal, floats in shortest form). Also the one UTF-8 encoder.
#pragma once

#include <string>

namespace sorvane {

// Shortest decimal text that reads back to exactly `v`, e.g. 0.1f -> "0.1", 3.0f -> "3".
std::string shortest(float v);
std::string shortest(double v);

// As `shortest`, but whole finite values get ".0" ("3.0", "1e20" stays as it is): the form
// a float takes in our JSON files.
std::string shortest_json(float v);
std::string shortest_json(double v);

// Appends the UTF-8 form of `c` to `out`; a value that is no Unicode scalar (a surrogate
// or above U+10FFFF) appends U+FFFD, so the text stays valid whatever was passed.
void append_utf8(std::string& out, char32_t c);

}  // namespace sorvane
