/*
 * Sends a page the proxy made itself as a finished 200 response, and appends the interface style
 * sheet through the template section when one is loaded.
 */
#include "interface.h"

#include "filebuf.h"
#include "header.h"
#include "network.h"
#include "templates.h"

void interface_send_response(CONNECTION_T *conn, const Filebuf &page) {
  auto head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 1;
  head->code = 200;
  head->content_type = "text/html";
  head->cache_control = "no-cache";
  head->content_length = page.length();
  head->flags |= HDR_LENGTH;
  // The body and the flush follow only when the header was sent (a non-negative result) and a
  // client stream exists; a HEAD request gets the header alone.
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
