// status_page.cpp: GET /, /app.js, /style.css and /favicon.svg: the status
// page, its script, its style sheet and its icon, built into the binary (web/ embedded at
// build time), so the page works on a server without a network.
//
// The page holds no data: what it shows it reads from the API with the
// token the user gives it, so these need no token. Each is answered
// with a Content-Security-Policy of 'self' alone (no inline script or
// style, nothing from elsewhere), nosniff, no framing by other sites, and
// no-cache (a browser asks again after an upgrade, and gets the new bytes).
#include <cstddef>
#include <string>
#include <vector>

#include "routes.h"
#include "embedded.h"


namespace pbxhost::api {

namespace {

constexpr const char* kPagePolicy = "default-src 'self'";

Response PageFile(const unsigned char* bytes, std::size_t size, const char* contentType) {
    Response response;
    response.Status = 200;
    response.ContentType = contentType;
    response.Body.assign(reinterpret_cast<const char*>(bytes), size);
    response.Headers.emplace_back("Content-Security-Policy", kPagePolicy);
    response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.Headers.emplace_back("Cache-Control", "no-cache");
    response.Headers.emplace_back("Referrer-Policy", "no-referrer");
    response.Headers.emplace_back("X-Frame-Options", "DENY");
    return response;
}

}  // namespace

void AddPageRoutes(ApiContext& /*context*/, std::vector<Route>* routes) {
    routes->push_back(Route{"GET", "/", Scope::None, [](const Request&) {
                                return PageFile(pbxembed::status_index_html, pbxembed::status_index_html_size,
                                                "text/html; charset=utf-8");
                            }});
    routes->push_back(Route{"GET", "/app.js", Scope::None, [](const Request&) {
                                return PageFile(pbxembed::status_app_js, pbxembed::status_app_js_size,
                                                "text/javascript; charset=utf-8");
                            }});
    routes->push_back(Route{"GET", "/style.css", Scope::None, [](const Request&) {
                                return PageFile(pbxembed::status_style_css, pbxembed::status_style_css_size,
                                                "text/css; charset=utf-8");
                            }});
    // Asked for by every browser: without it each visit logs a 404.
    routes->push_back(Route{"GET", "/favicon.svg", Scope::None, [](const Request&) {
                                return PageFile(pbxembed::status_favicon_svg, pbxembed::status_favicon_svg_size,
                                                "image/svg+xml");
                            }});
}

}  // namespace pbxhost::api
