// The status and maintenance pages of the web interface.
#pragma once

// Adds the pages to the interface's page table (start-up).
void status_pages_register();
