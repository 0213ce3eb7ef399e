// Plain pages the proxy writes itself in the web interface's style: the pages of URL commands
// and of the policy sections, and the frame of the web interface's own pages.
#pragma once

#include <string_view>

class Filebuf;
struct CONNECTION_T;

// Sends `page` as a complete 200 response (text/html, no-cache, its length; no body for a
// HEAD request) and fills the access-log record's status, size and type. The caller writes
// the record.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page);
// Appends the interface's style sheet (template "interface.css").
void interface_stylesheet(CONNECTION_T *conn, Filebuf *page);
// Sends a stand-alone page (a URL command's page instead of the object): the document type,
// the title, the style sheet after <body>, the content. Both texts are HTML already.
void interface_send_page(CONNECTION_T *conn, std::string_view title_html,
                         std::string_view content_html);
