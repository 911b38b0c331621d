#pragma once

// Name characters beyond ASCII.

namespace orvex::xml {

bool IsNameStartAbove7F(char32_t c);
bool IsNameCharAbove7F(char32_t c);

}  // namespace orvex::xml
