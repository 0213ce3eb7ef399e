// The web administration interface: pages the proxy serves itself outside the proxied
// traffic. For now the plain responses other modules send (the filter check pages).
#pragma once

class Filebuf;
struct CONNECTION_T;

// Sends `page` as a complete 200 response (text/html, no-cache, its length; no body for a
// HEAD request) and fills the access-log record's status, size and type. The caller writes
// the record.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page);
// Appends the interface's style sheet (template "interface.css").
void interface_stylesheet(CONNECTION_T *conn, Filebuf *page);
