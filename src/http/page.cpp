/*
 * Builds the proxy's own HTML pages and answers the client with them: interface_send_page frames
 * title and content, adds the "interface.css" template, and passes the buffer to
 * interface_send_response, which sends a 200 head with the page's length, then the body, and fills
 * the log entry's status, size and type.
 */
#include "http/page.h"

#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"

void interface_send_response(CONNECTION_T *conn, const Filebuf &page) {
  auto head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 1;
  head->code = 200;
  head->content_type = "text/html";
  head->cache_control = "no-cache";
  head->content_length = page.length();
  head->flags |= HDR_LENGTH;
  // The head is only queued (body_follows), so the Flush must run even when a HEAD request or an
  // empty page writes no body.
  if (header_send(head.get(), conn, 0, HEADER_SEND_CLIENT, true) >= 0 && conn->client) {
    if (!(conn->flags & CONN_HEAD) && !page.empty()) conn->client->WriteFilebuf(page);
    conn->client->Flush();
  }
  LogEntry &e = conn->log_entry;
  e.status = 200;
  e.size = page.length();
  e.mime = "text/html";
}

void interface_stylesheet(CONNECTION_T *conn, Filebuf *page) {
  if (template_section) template_section->insert(conn, page, "interface.css");
}

void interface_send_page(CONNECTION_T *conn, std::string_view title_html,
                         std::string_view content_html) {
  Filebuf page;
  page.Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
  page.Add("<html><head><title>");
  page.Add(title_html);
  page.Add("</title></head>\n<body>\n");
  interface_stylesheet(conn, &page);
  page.Add(content_html);
  page.Add("</body></html>\n");
  interface_send_response(conn, page);
}
