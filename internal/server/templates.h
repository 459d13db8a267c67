// The site's one template set: read from the template directories during process start,
// afterwards only rendered from (any number of threads at once; the set's own lock covers
// lookup and the one-time escaping analysis).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/htmltemplate/value.h"

namespace server {

// Where template files are looked for, relative to the working directory, in this order.
extern const std::vector<std::string> templateDirs;

// A built set, or none (set null) with the reason it could not be built.
struct TemplateSet {
  std::unique_ptr<htmltemplate::Set> set;
  base::Error failure;
};

// Lists both directories, writes "Template found:  PATH" and a line feed into `found` for
// every *.html entry (one write each; a failing sink changes nothing), and parses them all
// into one set. Any failure gives an absent set whose `failure` names the file (and line);
// nothing is written about it.
TemplateSet getTemplates(base::Writer& found);

// getTemplates with the lines going to standard output, each in one unbuffered write.
TemplateSet getTemplates();

// The process-wide set, built during static initialisation (templates_instance.cpp), before
// main. Only programs that use it link that object in.
extern const TemplateSet templates;

// Renders template `name` of `set` with `data` into `out`; an absent set fails with its
// build failure, before anything is written.
base::Error RenderTemplate(const TemplateSet& set, base::Writer& out, std::string_view name,
                           const htmltemplate::Value& data);

}  // namespace server
