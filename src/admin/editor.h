// The configuration editor pages of the web interface, and the load and save pages.
//
// "/config" shows the sections, their global settings and their rules as forms built from
// the schema's field descriptions, and applies one change per request directly to the
// section (under its write lock, followed by update()), so it is in force for the next
// request; it reaches the configuration file only through "/save". Every change needs a
// POST carrying the session's anti-forgery token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/section.h"

class CGIMap;
struct InterfaceRequest;

// Adds the pages to the interface's page table (start-up).
void editor_pages_register();

// The form argument of the field at position k: "F" k, or "F" k "_" suffix.
std::string editor_field_name(std::size_t k, std::string_view suffix = {});

// The item id of an argument: a plain decimal number; none for anything else ("" included).
std::optional<int> editor_id(std::string_view text);

// Applies the action the arguments name ("global", "add", "edit", "delete", "clone",
// "shift") to the section, under its write lock, and runs update() afterwards (not when the
// id names no item, nor for an empty or unknown action). Returns the messages; nothing of
// the item or of the global settings changes when there are any. The caller checks that the
// request may change state.
StringList editor_action(Section &section, const CGIMap &args);

// The rows of an editor form for these fields (disabled ones give nothing), alternating
// "entryfieldeven" / "entryfieldodd".
std::string editor_form_rows(const FieldVector &fields);

// The pages (registered by editor_pages_register).
void editor_page_config(InterfaceRequest &req);
void editor_page_load(InterfaceRequest &req);
void editor_page_save(InterfaceRequest &req);
