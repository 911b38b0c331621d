#pragma once

// Filling the inspector's page template.

#include <string>
#include <string_view>

#include "lib/err/error.h"

namespace orvex::client::views::web {

// text as a double-quoted JavaScript string: \ and " escaped, control
// characters as \n, \r, \t or \u00XX, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029; other bytes unchanged.
// Nothing in it can end a script element or start markup.
std::string JsStringLiteral(std::string_view text);

// Executes the template tmpl (named name, for messages) with data as its
// one value. Actions are delimited by "{%" and "%}"; the only action is
// "{%.%}" (spaces allowed inside), the data, escaped for where it stands: as
// a JavaScript string inside a script element, as HTML text elsewhere. Any
// other action, or one left open, fails the whole execution.
err::Result<std::string> ExecuteTemplate(std::string_view name, std::string_view tmpl, std::string_view data);

}  // namespace orvex::client::views::web
