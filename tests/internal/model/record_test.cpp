// The template adaptor of the display record: field names in order, values by kind.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/model/model.h"

namespace {

// Templates find each field under its own name, and only Content is trusted markup: a title
// or slug handed over as markup would reach the page unescaped.
TEST(DisplayArticleRecord, FieldsByNameWithOnlyContentTrusted) {
  using htmltemplate::Value;
  using Traits = htmltemplate::RecordTraits<model::DisplayArticle>;
  model::DisplayArticle a;
  a.ID = 42;
  a.Title = "<b>title</b>";
  a.Content.text = "line<br>\nline";
  a.Slug = "slug";
  a.OriginalUrl = "https://example.com/a";
  a.SourceId = 1;
  a.CreatedAt = base::Time{1646489229, 5, 3600};
  a.FormatedCreatedAt = "Prije 3 sati.";
  a.SourceName = "vopa";

  EXPECT_EQ(Traits::kName, "DisplayArticle");
  const std::string_view names[] = {"ID",          "Title",    "Content",   "Slug",
                                    "OriginalUrl", "SourceId", "CreatedAt", "FormatedCreatedAt",
                                    "SourceName"};
  ASSERT_EQ(Traits::kFields.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(Traits::kFields[i], names[i]);

  EXPECT_EQ(Traits::Field(a, 0).AsInt(), 42);
  EXPECT_EQ(Traits::Field(a, 5).AsInt(), 1);
  EXPECT_EQ(Traits::Field(a, 6).AsTime(), a.CreatedAt);
  EXPECT_EQ(Traits::Field(a, 2).kind(), Value::Kind::kHTML);
  EXPECT_EQ(Traits::Field(a, 2).AsText(), a.Content.text);
  const std::pair<std::size_t, const std::string*> texts[] = {{1, &a.Title},
                                                              {3, &a.Slug},
                                                              {4, &a.OriginalUrl},
                                                              {7, &a.FormatedCreatedAt},
                                                              {8, &a.SourceName}};
  for (auto [i, field] : texts) {
    const Value v = Traits::Field(a, i);
    EXPECT_EQ(v.kind(), Value::Kind::kText) << names[i];
    EXPECT_EQ(v.AsText(), *field) << names[i];
  }
}

}  // namespace
