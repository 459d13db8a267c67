// The process-wide template set: the one piece of state the site builds outside main's object
// graph. The set is built while the process starts, before main runs: its "Template found:"
// lines come first, a set that fails to build does not stop the start, and every page reads
// the same set. Its own object file, so that only programs referring to `templates` (the web
// server) read the template directories when they start.
#include "internal/server/templates.h"

namespace server {

const TemplateSet templates = getTemplates();

}  // namespace server
