/*
 * Provides the start-up hook editor_pages_register, whose body is empty.
 */
#include "editor.h"

#include "interface.h"

void editor_pages_register() {}
