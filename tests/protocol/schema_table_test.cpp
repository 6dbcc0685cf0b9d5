// Holds the schema files to a table of messages and fields written by hand
// (tests/fixtures/protocol/control_messages.txt). The round-trip and golden tests build and read
// bytes through the generated classes, so a field declared as int64 instead of sint64, or under
// the wrong number, passes them and only a device notices. Here the schema is read the way protoc
// reads it (a descriptor set of all the .proto files, opened with the full runtime, which the
// library itself never links) and every field is compared with the table.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pb = google::protobuf;

namespace {

constexpr const char* kPackage = "qor_protobuf";

struct FieldRow {
    std::string name;
    int number{};
    std::string type;  // "sint64", "enum ErrorCode", "message CommonRes"
    bool repeated{};
    int line{};
};

struct MessageRow {
    std::string file;
    std::string name;  // without the package; nested ones as Outer.Inner
    std::vector<FieldRow> fields;
    int line{};
};

// Reads the table; a line it cannot read is a test failure naming the line, never a skipped row.
std::vector<MessageRow> ReadTable(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    std::vector<MessageRow> rows;
    std::string file;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#') {
            continue;
        }
        std::vector<std::string> rest;
        for (std::string w; words >> w;) {
            rest.push_back(w);
        }
        const bool indented = line[0] == ' ';
        if (!indented && first == "file" && rest.size() == 1) {
            file = rest[0];
        } else if (!indented && first == "message" && rest.size() == 1 && !file.empty()) {
            rows.push_back({file, rest[0], {}, n});
        } else if (indented && !rows.empty() && rest.size() >= 2) {
            FieldRow f{first, 0, {}, false, n};
            size_t i = 1;
            f.number = std::atoi(rest[0].c_str());
            if (rest[i] == "repeated") {
                f.repeated = true;
                ++i;
            }
            for (; i < rest.size(); ++i) {
                f.type += (f.type.empty() ? "" : " ") + rest[i];
            }
            if (f.number <= 0 || f.type.empty()) {
                ADD_FAILURE() << path << ":" << n << ": unreadable field line: " << line;
                continue;
            }
            rows.back().fields.push_back(f);
        } else {
            ADD_FAILURE() << path << ":" << n << ": unreadable line: " << line;
        }
    }
    return rows;
}

// The descriptor set protoc wrote at build time from every .proto file of the schema folder,
// imports included, built into a pool of its own.
class Schema {
public:
    Schema()
    {
        std::ifstream in(QOR_SCHEMA_DESCRIPTORS, std::ios::binary);
        pb::FileDescriptorSet set;
        if (!in || !set.ParseFromIstream(&in)) {
            ADD_FAILURE() << "cannot read the descriptor set " << QOR_SCHEMA_DESCRIPTORS;
            return;
        }
        for (const auto& file : set.file()) {
            const pb::FileDescriptor* built = pool_.BuildFile(file);
            if (built == nullptr) {
                ADD_FAILURE() << "descriptor of " << file.name() << " does not build";
                continue;
            }
            files_.push_back(built);
        }
    }

    const std::vector<const pb::FileDescriptor*>& files() const { return files_; }
    const pb::Descriptor* Find(const std::string& name) const
    {
        return pool_.FindMessageTypeByName(std::string(kPackage) + "." + name);
    }

    // Every message of every file, nested ones included, by name without the package.
    std::set<std::string> MessageNames() const
    {
        std::set<std::string> names;
        for (const auto* file : files_) {
            for (int i = 0; i < file->message_type_count(); ++i) {
                Collect(file->message_type(i), names);
            }
        }
        return names;
    }

private:
    static void Collect(const pb::Descriptor* message, std::set<std::string>& names)
    {
        names.insert(message->full_name().substr(std::string(kPackage).size() + 1));
        for (int i = 0; i < message->nested_type_count(); ++i) {
            Collect(message->nested_type(i), names);
        }
    }

    pb::DescriptorPool pool_;
    std::vector<const pb::FileDescriptor*> files_;
};

std::string Unqualified(const std::string& full_name)
{
    const std::string prefix = std::string(kPackage) + ".";
    return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// The field's type as the table writes it.
std::string TypeOf(const pb::FieldDescriptor& field)
{
    switch (field.type()) {
    case pb::FieldDescriptor::TYPE_ENUM:
        return "enum " + Unqualified(field.enum_type()->full_name());
    case pb::FieldDescriptor::TYPE_MESSAGE:
        return "message " + Unqualified(field.message_type()->full_name());
    default:
        return field.type_name();  // "int32", "sint64", "fixed32", "bytes", ...
    }
}

class SchemaTable : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        table_ = new std::vector<MessageRow>(ReadTable(QOR_MESSAGE_TABLE));
        schema_ = new Schema();
    }
    static void TearDownTestSuite()
    {
        delete table_;
        delete schema_;
    }
    static std::vector<MessageRow>* table_;
    static Schema* schema_;
};

std::vector<MessageRow>* SchemaTable::table_ = nullptr;
Schema* SchemaTable::schema_ = nullptr;

TEST_F(SchemaTable, TableHasEveryMessageOnce)
{
    ASSERT_FALSE(table_->empty());
    std::map<std::string, int> seen;
    for (const auto& m : *table_) {
        EXPECT_TRUE(seen.emplace(m.name, m.line).second) << m.name << " listed twice, lines " << seen[m.name]
                                                         << " and " << m.line;
        std::set<int> numbers;
        std::set<std::string> names;
        for (const auto& f : m.fields) {
            EXPECT_TRUE(numbers.insert(f.number).second) << m.name << ": number " << f.number << " twice";
            EXPECT_TRUE(names.insert(f.name).second) << m.name << ": field " << f.name << " twice";
        }
    }
}

TEST_F(SchemaTable, EveryFileIsProto3LiteInOnePackage)
{
    ASSERT_FALSE(schema_->files().empty());
    for (const auto* file : schema_->files()) {
        SCOPED_TRACE(file->name());
        EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
        EXPECT_EQ(file->package(), kPackage);
        EXPECT_EQ(file->options().optimize_for(), pb::FileOptions::LITE_RUNTIME);
    }
}

TEST_F(SchemaTable, EveryMessageOfTheTableIsDeclaredAsListed)
{
    for (const auto& row : *table_) {
        const pb::Descriptor* message = schema_->Find(row.name);
        if (message == nullptr) {
            ADD_FAILURE() << row.name << " (table line " << row.line << ") is not in the schema";
            continue;
        }
        EXPECT_EQ(message->file()->name(), row.file) << row.name << " declared in another file";
        EXPECT_EQ(message->field_count(), static_cast<int>(row.fields.size())) << row.name << ": field count";
        for (const auto& want : row.fields) {
            const std::string where = row.name + "." + want.name + " (table line " + std::to_string(want.line) + ")";
            const pb::FieldDescriptor* field = message->FindFieldByName(want.name);
            if (field == nullptr) {
                ADD_FAILURE() << where << " is not in the schema";
                continue;
            }
            EXPECT_EQ(field->number(), want.number) << where << ": number";
            EXPECT_EQ(TypeOf(*field), want.type) << where << ": type";
            EXPECT_EQ(field->is_repeated(), want.repeated) << where << ": label";
            // No oneofs, no explicit presence on scalars (proto3 "optional" is a hidden oneof), no
            // packed numbers: all three change what is written or read.
            EXPECT_EQ(field->containing_oneof(), nullptr) << where << ": in a oneof or declared optional";
            EXPECT_FALSE(field->is_packed()) << where << ": packed";
        }
        // A field the table does not know is reported with its name, not only as a count.
        for (int i = 0; i < message->field_count(); ++i) {
            const auto* field = message->field(i);
            bool listed = false;
            for (const auto& want : row.fields) {
                listed = listed || want.name == field->name();
            }
            EXPECT_TRUE(listed) << row.name << "." << field->name() << " (number " << field->number()
                                << ") is not in the table";
        }
    }
}

TEST_F(SchemaTable, EveryMessageOfTheSchemaIsInTheTable)
{
    std::set<std::string> listed;
    for (const auto& row : *table_) {
        listed.insert(row.name);
    }
    const auto declared = schema_->MessageNames();
    ASSERT_FALSE(declared.empty());
    for (const auto& name : declared) {
        EXPECT_TRUE(listed.count(name)) << name << " is in the schema but not in the table";
    }
}

}  // namespace
