// The page: its HTML, style and script, built into the program so that
// nothing is fetched from elsewhere (a site's network often has no way out).
#pragma once

extern const char kWebPageHtml[];
extern const char kWebPageCss[];
extern const char kWebPageJs[];
// The page shown to a viewer beyond the limit of live viewers.
extern const char kWebBusyHtml[];
