// embedded.h: the files built into pbxhost at build time (cmake/embed.cmake
// makes their sources from docs/openapi.json and tools/pbxhost/web/): the
// API's OpenAPI document and the status page's files. Nothing is read from
// disk at run time.
#ifndef PBXHOST_API_EMBEDDED_H
#define PBXHOST_API_EMBEDDED_H

#include <cstddef>
#include <string_view>

namespace pbxembed {
extern const unsigned char openapi_json[];
extern const std::size_t openapi_json_size;
extern const unsigned char status_index_html[];
extern const std::size_t status_index_html_size;
extern const unsigned char status_app_js[];
extern const std::size_t status_app_js_size;
extern const unsigned char status_style_css[];
extern const std::size_t status_style_css_size;
extern const unsigned char status_favicon_svg[];
extern const std::size_t status_favicon_svg_size;
}  // namespace pbxembed

namespace pbxhost::api {

// An embedded file's bytes as text.
inline std::string_view EmbeddedText(const unsigned char* bytes, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace pbxhost::api

#endif
