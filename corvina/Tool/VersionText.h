#pragma once

#include <string_view>

// The order of version texts: runs of decimal digits compare by their numeric value, every other
// character by its value, and a text that is a proper prefix of the other orders first
// (1.10.0 after 1.9.3, 2.0 after 1.99, 1.2 before 1.2.1). Negative, zero or positive.
int compareVersionTexts(std::string_view a, std::string_view b);
