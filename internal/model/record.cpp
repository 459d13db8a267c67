// The template adaptor of DisplayArticle, apart from the labels so that users of the labels
// alone need not link the template engine.
#include "internal/model/model.h"

namespace htmltemplate {

Value RecordTraits<model::DisplayArticle>::Field(const model::DisplayArticle& r, std::size_t i) {
  switch (i) {
    case 0:
      return Value(r.ID);
    case 1:
      return Value::BorrowText(r.Title);
    case 2:
      return Value::BorrowHTML(r.Content.text);
    case 3:
      return Value::BorrowText(r.Slug);
    case 4:
      return Value::BorrowText(r.OriginalUrl);
    case 5:
      return Value(r.SourceId);
    case 6:
      return Value(r.CreatedAt);
    case 7:
      return Value::BorrowText(r.FormatedCreatedAt);
    case 8:
      return Value::BorrowText(r.SourceName);
    default:
      return Value();
  }
}

}  // namespace htmltemplate
