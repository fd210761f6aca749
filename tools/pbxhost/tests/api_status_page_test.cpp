// The status page's routes and the rules its three files keep: served
// without a token with the security headers, nothing inline that the
// Content-Security-Policy would block, nothing from the network, a label
// for every control, tables with captions and scoped headers, and API
// texts put in as text only. The browser test (tests/browser) shows the
// page working; these catch an edit that would quietly break one of the
// rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/api_context.h"
#include "api/routes.h"
#include "api/embedded.h"


namespace pbxhost::api {
namespace {

std::string Embedded(const unsigned char* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::string IndexHtml() { return Embedded(pbxembed::status_index_html, pbxembed::status_index_html_size); }
std::string AppJs() { return Embedded(pbxembed::status_app_js, pbxembed::status_app_js_size); }
std::string StyleCss() { return Embedded(pbxembed::status_style_css, pbxembed::status_style_css_size); }
std::string FaviconSvg() { return Embedded(pbxembed::status_favicon_svg, pbxembed::status_favicon_svg_size); }

std::vector<Route> PageRoutes() {
    static ApiContext context;
    std::vector<Route> routes;
    AddPageRoutes(context, &routes);
    return routes;
}

const Route* FindRoute(const std::vector<Route>& routes, const std::string& method, const std::string& pattern) {
    for (const Route& route : routes)
        if (route.Method == method && route.Pattern == pattern) return &route;
    return nullptr;
}

std::vector<std::string> HeaderValues(const Response& response, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : response.Headers) {
        std::string a = key, b = name;
        std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
        if (a == b) values.push_back(value);
    }
    return values;
}

std::vector<std::string> AllMatches(const std::string& text, const std::regex& pattern, int group = 0) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[group].str());
    return found;
}

struct PageFileCase {
    const char* Name;
    const char* Pattern;
    const char* ContentType;
    std::string (*Bytes)();
    const char* Begins;  // what the file starts with
};

class PageRoute : public testing::TestWithParam<PageFileCase> {};

TEST_P(PageRoute, IsServedWithoutATokenWithItsTypeAndTheSecurityHeaders) {
    const PageFileCase& c = GetParam();
    const std::vector<Route> routes = PageRoutes();
    const Route* route = FindRoute(routes, "GET", c.Pattern);
    ASSERT_NE(route, nullptr) << c.Pattern;
    EXPECT_EQ(route->Needs, Scope::None);

    Request request;
    request.Method = "GET";
    const Response response = route->Handle(request);
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.ContentType, c.ContentType);
    EXPECT_FALSE(response.Stream);
    EXPECT_EQ(response.Body, c.Bytes());
    EXPECT_EQ(response.Body.rfind(c.Begins, 0), 0U) << response.Body.substr(0, 40);
    EXPECT_EQ(HeaderValues(response, "Content-Security-Policy"), std::vector<std::string>{"default-src 'self'"});
    EXPECT_EQ(HeaderValues(response, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(HeaderValues(response, "Cache-Control"), std::vector<std::string>{"no-cache"});
}

INSTANTIATE_TEST_SUITE_P(
    StatusPage, PageRoute,
    testing::Values(PageFileCase{"Page", "/", "text/html; charset=utf-8", IndexHtml, "<!doctype html>"},
                    PageFileCase{"Script", "/app.js", "text/javascript; charset=utf-8", AppJs, "// app.js"},
                    PageFileCase{"StyleSheet", "/style.css", "text/css; charset=utf-8", StyleCss, "/* style.css"},
                    PageFileCase{"Icon", "/favicon.svg", "image/svg+xml", FaviconSvg, "<svg "}),
    [](const testing::TestParamInfo<PageFileCase>& info) { return std::string(info.param.Name); });

TEST(StatusPage, AddsOnlyItsFourGetRoutes) {
    const std::vector<Route> routes = PageRoutes();
    std::set<std::string> patterns;
    for (const Route& route : routes) {
        EXPECT_EQ(route.Method, "GET") << route.Pattern;
        patterns.insert(route.Pattern);
    }
    EXPECT_EQ(patterns, (std::set<std::string>{"/", "/app.js", "/style.css", "/favicon.svg"}));
    EXPECT_EQ(routes.size(), 4U);
}

TEST(StatusPage, LoadsOnlyFilesItsRoutesServe) {
    const std::string html = IndexHtml();
    const std::regex reference(R"re((?:src|href)\s*=\s*"([^"]*)")re", std::regex::icase);
    const std::vector<std::string> references = AllMatches(html, reference, 1);
    ASSERT_FALSE(references.empty());
    std::set<std::string> served;
    for (const Route& route : PageRoutes()) served.insert(route.Pattern);
    for (const std::string& target : references) EXPECT_EQ(served.count(target), 1U) << target;
    EXPECT_NE(std::find(references.begin(), references.end(), "/app.js"), references.end());
    EXPECT_NE(std::find(references.begin(), references.end(), "/style.css"), references.end());
    EXPECT_NE(std::find(references.begin(), references.end(), "/favicon.svg"), references.end());
}

// What `default-src 'self'` blocks, so the page would break in a browser
// (or silently lose its style) if an edit brought it in.
TEST(StatusPage, HoldsNothingInlineThatThePolicyBlocks) {
    const std::string html = IndexHtml();
    struct Forbidden {
        const char* What;
        std::regex Pattern;
    };
    const std::vector<Forbidden> forbidden = {
        {"an inline script (a <script> without src)",
         std::regex(R"re(<script(?![^>]*\bsrc=)[^>]*>)re", std::regex::icase)},
        {"a <style> element", std::regex(R"re(<style[\s>])re", std::regex::icase)},
        {"a style attribute", std::regex(R"re(<[^>]*\sstyle\s*=)re", std::regex::icase)},
        {"an event handler attribute", std::regex(R"re(<[^>]*\son[a-z]+\s*=)re", std::regex::icase)},
        {"a javascript: URL", std::regex(R"re(\b(href|src|action)\s*=\s*"\s*javascript:)re", std::regex::icase)},
    };
    for (const Forbidden& f : forbidden) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(html, m, f.Pattern)) << f.What << ": " << m.str();
    }
}

// A hotel's server often has no internet: nothing may come from elsewhere
// (the icon is left out: its SVG namespace is a name, never fetched).
TEST(StatusPage, ReachesNoOtherHost) {
    const std::regex remote(R"re((https?:)?//[a-z0-9.-]+\.[a-z]{2,}/)re", std::regex::icase);
    const std::regex scheme(R"re(\b(https?|wss?):)re", std::regex::icase);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"index.html", IndexHtml()}, {"app.js", AppJs()}, {"style.css", StyleCss()}}) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, scheme)) << name << ": " << m.str();
        EXPECT_FALSE(std::regex_search(text, m, remote)) << name << ": " << m.str();
        EXPECT_EQ(text.find("@import"), std::string::npos) << name;
    }
}

TEST(StatusPage, EveryControlHasALabel) {
    const std::string html = IndexHtml();
    const std::regex control(R"re(<(input|select|textarea)\b[^>]*>)re", std::regex::icase);
    const std::regex id(R"re(\bid\s*=\s*"([^"]+)")re");
    const std::regex label(R"re(<label\b[^>]*\bfor\s*=\s*"([^"]+)")re", std::regex::icase);
    const std::vector<std::string> labelled = AllMatches(html, label, 1);
    const std::set<std::string> labels(labelled.begin(), labelled.end());
    const std::vector<std::string> controls = AllMatches(html, control);
    ASSERT_GE(controls.size(), 6U);  // the token, the job's four, the move's two
    for (const std::string& c : controls) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(c, m, id)) << "a control without an id: " << c;
        EXPECT_EQ(labels.count(m[1].str()), 1U) << "no <label for> names " << m[1].str();
    }
    // Every button says what it does.
    const std::regex button(R"re(<button\b[^>]*>\s*([^<]*)</button>)re", std::regex::icase);
    const std::vector<std::string> buttons = AllMatches(html, button, 1);
    ASSERT_GE(buttons.size(), 4U);
    for (const std::string& text : buttons) EXPECT_FALSE(text.empty());
}

TEST(StatusPage, TablesHaveCaptionsAndScopedHeaders) {
    const std::string html = IndexHtml();
    const std::regex table(R"re(<table\b[^>]*>([\s\S]*?)</table>)re", std::regex::icase);
    const std::vector<std::string> tables = AllMatches(html, table, 1);
    ASSERT_GE(tables.size(), 4U);  // pending, refused, rooms, events
    for (const std::string& body : tables) {
        EXPECT_NE(body.find("<caption>"), std::string::npos) << body.substr(0, 80);
        const std::regex header(R"re(<th\b[^>]*>)re", std::regex::icase);
        for (const std::string& th : AllMatches(body, header))
            EXPECT_NE(th.find("scope=\""), std::string::npos) << th;
    }
    for (const char* landmark : {"<header", "<main", "<footer", "<html lang=\"", "<meta name=\"viewport\""})
        EXPECT_NE(html.find(landmark), std::string::npos) << landmark;
}

// Texts from the PBX, the database and the events go in as text: the
// script never writes markup, never evaluates text, and keeps the token in
// the tab's sessionStorage alone.
TEST(StatusPage, ScriptPutsTextInAsTextOnly) {
    const std::string js = AppJs();
    for (const char* forbidden : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                  "new Function", "new EventSource", "localStorage", "document.cookie",
                                  "setTimeout(\"", "setInterval(\""})
        EXPECT_EQ(js.find(forbidden), std::string::npos) << forbidden;
    EXPECT_NE(js.find("textContent"), std::string::npos);
    EXPECT_NE(js.find("sessionStorage"), std::string::npos);
    EXPECT_NE(js.find("\"Authorization\": \"Bearer \""), std::string::npos);
    EXPECT_NE(js.find("Last-Event-ID"), std::string::npos);
    // The token never goes in a query: no URL the script builds names it.
    const std::regex tokenInUrl(R"re([?&](access_)?token=)re", std::regex::icase);
    EXPECT_FALSE(std::regex_search(js, tokenInUrl));
}

}  // namespace
}  // namespace pbxhost::api
