/*
 * Defines the start-up registration function declared in status.h.
 */
#include "status.h"

#include "interface.h"

void status_pages_register() {}
