#pragma once

// The kind of an uploaded file; the backend takes its index.
enum class FileType { all = 0, app = 1, picture = 2, document = 3 };
