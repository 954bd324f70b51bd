// Texts the local API passes into the camera's queries: the capture fields
// and the page's position. Only letters, digits, '+', '-' and '.' (and '_'
// where a caller allows it) pass, so that no text can add a query key ('&',
// '=') or break the request line (blanks, control bytes).
#pragma once

#include <string>

bool IsCameraQueryText(const std::string& text, bool allowUnderscore = false);

// A decimal number as atoi reads it (leading blanks and sign, then digits),
// held within the int range; 0 for text that does not begin with a number.
int ReadDecimal(const std::string& text);
