// The configuration editor pages of the web interface, and the load and save pages.
#pragma once

// Adds the pages to the interface's page table (start-up).
void editor_pages_register();
