// Escaping of typed or received text before it goes into the node's settings strings or into a
// markup body. Without it a user name such as "x}(Pass){y" or an address holding ";Name=" would
// change the structure the library parses; the library's ReadValue undoes both escapes.
#pragma once

#include "nodelib/kwDllNode.h"

// For a value inside a Key=Value;... settings string: ; = and \ get a backslash in front.
CKWCPPString demoEscapeSetting(const char* lpszText);
// For a value inside a (Name){Value} markup body: ( ) { } and \ get a backslash in front.
CKWCPPString demoEscapeMarkup(const char* lpszText);
// For text from the network printed on the terminal: C0 controls, DEL, C1 controls and bytes
// that are not UTF-8 are written as \xNN, so a server's text can neither move the cursor, set
// the title nor start a line of its own. Valid text comes out as it went in.
CKWCPPString demoEscapeTerminal(const char* lpszText);
