#pragma once

// Windows only: how the program makes its common item dialogs, apart from showing them.

#include <shobjidl.h>

namespace lindevar::platform {

enum class FileDialogKind { open, save };

// A dialog of `kind` with the options the program shows it with: the dialog's own defaults, only
// items with a file-system path (a phone or another virtual folder has none to hand back), and
// for the open dialog several files at once. On success the caller owns *dialog.
HRESULT create_file_dialog(FileDialogKind kind, IFileDialog** dialog);

}  // namespace lindevar::platform
