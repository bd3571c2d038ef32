/*
 * Runs ConceptFilter::filter() on hand-built Data messages and checks both the result and what is
 * left in the message, since it edits its argument in place. A concept survives when the task
 * concept with its id covers its kind (tag or bounding box) and has the value in range; it then
 * takes the task concept's value. The fixture's tests share one filter, while the rules tests
 * build their own to probe construction, where unsupported settings throw.
 */
#include "auto_annotation/concept_filter.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using tessaro_grpc::Data;
using tessaro_grpc::TaskConcept;

// The default range is half-open, [lower, upper), and value is what a passing concept is rewritten
// to, not a threshold. Callers that need the upper bound itself to pass set upper_inclusive.
TaskConcept MakeTaskConcept(const std::string& id, uint32_t types, float lower, float upper,
                            bool lower_inclusive = true, bool upper_inclusive = false,
                            float value = 1.0f) {
  TaskConcept tc;
  tc.mutable_concept()->set_id(id);
  tc.mutable_concept()->set_value(value);
  auto* config = tc.mutable_auto_annotation_config();
  config->set_annotation_data_types(types);
  config->set_status_code(tessaro_grpc::ANNOTATION_SUCCESS);
  config->mutable_threshold_range()->set_lower(lower);
  config->mutable_threshold_range()->set_upper(upper);
  config->mutable_threshold_range()->set_is_lower_inclusive(lower_inclusive);
  config->mutable_threshold_range()->set_is_upper_inclusive(upper_inclusive);
  return tc;
}

void AddConcept(Data& data, const std::string& id, float value) {
  auto* c = data.add_concepts();
  c->set_id(id);
  c->set_value(value);
}

tessaro_grpc::Region* AddRegion(Data& data, bool with_box, const std::string& id, float value) {
  auto* region = data.add_regions();
  // Setting one coordinate is enough to make the bounding box message present; a region without
  // one cannot match a BOUNDING_BOX concept whatever its values.
  if (with_box) region->mutable_region_info()->mutable_bounding_box()->set_top_row(0.1f);
  AddConcept(*region->mutable_data(), id, value);
  return region;
}

class ConceptFilterTest : public ::testing::Test {
 protected:
  // cat: TAG, [0.5, 0.9), recorded as 1.0. box: BOUNDING_BOX, [0.2, 1.0].
  ConceptFilter filter_{std::vector<TaskConcept>{
      MakeTaskConcept("cat", tessaro_grpc::TAG, 0.5f, 0.9f),
      MakeTaskConcept("box", tessaro_grpc::BOUNDING_BOX, 0.2f, 1.0f, true, true, 0.75f)}};
};

TEST_F(ConceptFilterTest, ThresholdsAndValueReplacement) {
  struct Case {
    const char* id;
    float value;
    bool passes;
  } cases[] = {
      {"cat", 0.5f, true},           {"cat", 0.89f, true},
      {"cat", 0.9f, false},          {"cat", 0.49f, false},
      {"dog", 0.7f, false},          {"box", 0.5f, false},  // box is not a TAG
      {"cat", std::nanf(""), false}, {"", 0.7f, false},
  };
  // filter() changes its argument, so each case gets its own Data. NaN lies in no range, as it
  // compares false with both bounds; 0.5 passes and 0.9 does not because the range includes only
  // its lower end.
  for (const auto& c : cases) {
    Data data;
    AddConcept(data, c.id, c.value);
    EXPECT_EQ(filter_.filter(data), c.passes) << c.id << " " << c.value;
    if (c.passes) {
      ASSERT_EQ(data.concepts_size(), 1);
      EXPECT_EQ(data.concepts(0).value(), 1.0f);
    } else {
      EXPECT_EQ(data.concepts_size(), 0);
    }
  }
}

TEST_F(ConceptFilterTest, KeepsPassingConceptsInOrderAndClearsOtherFields) {
  Data data;
  AddConcept(data, "dog", 0.7f);
  AddConcept(data, "cat", 0.6f);
  AddConcept(data, "cat", 0.95f);
  AddConcept(data, "cat", 0.7f);
  data.mutable_text()->set_raw("caption");
  data.add_embeddings();
  data.set_string_value("x");
  data.set_float_value(2.0);
  data.mutable_metadata();

  EXPECT_TRUE(filter_.filter(data));
  ASSERT_EQ(data.concepts_size(), 2);
  EXPECT_EQ(data.concepts(0).id(), "cat");
  EXPECT_EQ(data.concepts(1).id(), "cat");
  // Comparing bytes with a message that holds just the concepts also catches fields that are
  // present but empty, such as the metadata set above.
  Data expected;
  *expected.mutable_concepts() = data.concepts();
  EXPECT_EQ(data.SerializeAsString(), expected.SerializeAsString());
}

TEST_F(ConceptFilterTest, NothingPassingClearsBothFields) {
  Data data;
  AddConcept(data, "dog", 0.7f);
  AddRegion(data, /*with_box=*/true, "cat", 0.7f);  // cat is TAG only
  AddRegion(data, /*with_box=*/false, "box", 0.7f);
  EXPECT_FALSE(filter_.filter(data));
  // A size of zero proves that the regions are gone too, not just the concepts.
  EXPECT_EQ(data.ByteSizeLong(), 0u);
}

TEST_F(ConceptFilterTest, RegionsPassAsBoundingBoxesRecursively) {
  Data data;
  AddConcept(data, "dog", 0.7f);
  auto* kept = AddRegion(data, true, "box", 0.3f);
  AddConcept(*kept->mutable_data(), "cat", 0.7f);  // TAG concept inside a region: removed
  auto* nested = AddRegion(*kept->mutable_data(), true, "box", 0.1f);  // out of range
  (void)nested;
  AddRegion(data, false, "box", 0.3f);  // no bounding box

  // The top level has no passing concept, so the result is true because of the kept region alone.
  EXPECT_TRUE(filter_.filter(data));
  EXPECT_EQ(data.concepts_size(), 0);
  ASSERT_EQ(data.regions_size(), 1);
  const Data& inner = data.regions(0).data();
  ASSERT_EQ(inner.concepts_size(), 1);
  EXPECT_EQ(inner.concepts(0).id(), "box");
  EXPECT_EQ(inner.concepts(0).value(), 0.75f);
  EXPECT_EQ(inner.regions_size(), 0);
}

TEST_F(ConceptFilterTest, DeeplyNestedRegionsDoNotCrash) {
  Data data;
  Data* level = &data;
  // level moves into the data of each new region, ending in the innermost of 2000. No "none"
  // concept matches, so the true result must come from the box added at the bottom and pass up
  // through each level.
  for (int i = 0; i < 2000; ++i) level = AddRegion(*level, true, "none", 0.5f)->mutable_data();
  AddConcept(*level, "box", 0.5f);
  EXPECT_TRUE(filter_.filter(data));
}

TEST(ConceptFilterRulesTest, DefaultRangeAndZeroTypesNeverMatch) {
  TaskConcept defaults;
  defaults.mutable_concept()->set_id("cat");
  defaults.mutable_auto_annotation_config()->set_annotation_data_types(tessaro_grpc::TAG);
  defaults.mutable_auto_annotation_config()->set_status_code(tessaro_grpc::ANNOTATION_SUCCESS);
  // The range [0, 1] holds both test values, so dog can fail only because its type mask is 0. cat
  // has a usable type but no range set, and even 0.0 does not pass.
  TaskConcept no_types = MakeTaskConcept("dog", 0, 0.0f, 1.0f, true, true);
  ConceptFilter filter(std::vector<TaskConcept>{defaults, no_types});
  for (float v : {0.0f, 0.5f}) {
    Data data;
    AddConcept(data, "cat", v);
    AddConcept(data, "dog", v);
    EXPECT_FALSE(filter.filter(data));
  }
}

TEST(ConceptFilterRulesTest, LaterTaskConceptReplacesEarlier) {
  ConceptFilter filter(
      std::vector<TaskConcept>{MakeTaskConcept("cat", tessaro_grpc::TAG, 0.0f, 0.1f),
                               MakeTaskConcept("cat", tessaro_grpc::TAG, 0.5f, 1.0f)});
  Data data;
  // 0.7 lies outside the first range, [0, 0.1), and inside the second, [0.5, 1.0), so it passes
  // only if the second entry is in force.
  AddConcept(data, "cat", 0.7f);
  EXPECT_TRUE(filter.filter(data));
}

TEST(ConceptFilterRulesTest, ConstructorRejectsUnsupportedTypesAndStatus) {
  TaskConcept polygon =
      MakeTaskConcept("cat", tessaro_grpc::TAG | tessaro_grpc::POLYGON | tessaro_grpc::MASK, 0, 1);
  try {
    ConceptFilter filter(std::vector<TaskConcept>{polygon});
    FAIL() << "no error";
  } catch (const NotImplementedError& e) {
    // 36 covers the polygon and mask bits; the supported TAG bit is left out of the number.
    EXPECT_STREQ(e.what(), "Unsupported annotation data types: 36");
  }
  TaskConcept failed = MakeTaskConcept("cat", tessaro_grpc::TAG, 0, 1);
  failed.mutable_auto_annotation_config()->set_status_code(tessaro_grpc::FAILURE);
  try {
    ConceptFilter filter(std::vector<TaskConcept>{failed});
    FAIL() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.message(), "Unsupported status code: " +
                               std::to_string(static_cast<int>(tessaro_grpc::FAILURE)));
  }
  EXPECT_TRUE(ConceptFilter(std::vector<TaskConcept>{}).task_concepts().empty());
}

}  // namespace
}  // namespace tessaro_protocol
