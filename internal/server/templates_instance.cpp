// The process-wide template set. Its own object file, so that only programs referring to
// `templates` (the web server) read the template directories when they start.
#include "internal/server/templates.h"

namespace server {

const TemplateSet templates = getTemplates();

}  // namespace server
