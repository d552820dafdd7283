#include "shell/gtk/web_context.hpp"

namespace voxkite::shell::gtk {

namespace {

// The page runs only its own scripts and holds no frames: a frame of any origin
// could reach the shell's message handler, and a foreign script could call commands.
// Styles, fonts and images stay open (the page loads its font from a font service).
constexpr const char* kContentSecurityPolicy =
    "script-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user) {
  const auto* assets = static_cast<const AssetResolver*>(user);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  auto asset = assets && *assets ? (*assets)(path)
                                 : std::expected<PageAsset, std::string>(std::unexpected(std::string("no page")));
  GBytes* bytes = nullptr;
  std::string content_type = "text/plain";
  int status = 200;
  const char* reason = "OK";
  if (asset) {
    bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    content_type = asset->content_type;
  } else {
    std::string text = "not found: " + path;
    bytes = g_bytes_new(text.data(), text.size());
    status = 404;
    reason = "Not Found";
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin.data());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

WebKitWebContext* make_web_context(const std::string& identifier, const AssetResolver* assets) {
  // Page storage and cookies persist between runs. The web view's own storage is
  // local machine state, kept apart from the roaming application data folder: the
  // settings module moves that folder aside once (an older installation's data),
  // which must never take a live web view store with it.
  std::string data_dir = std::string(g_get_user_state_dir()) + "/" + identifier + "/webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + identifier + "/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, kPageScheme.data(), on_scheme_request, const_cast<AssetResolver*>(assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());
  return context;
}

}  // namespace voxkite::shell::gtk
