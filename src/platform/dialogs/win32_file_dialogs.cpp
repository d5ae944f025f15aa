#include <objbase.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "platform/dialogs/file_dialogs.hpp"
#include "platform/dialogs/win32_file_dialog.hpp"
#include "util/utf16.hpp"

namespace lindevar::platform {
namespace {

std::string hresult_text(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " (HRESULT " + code + ")";
}

// Releases a COM interface when it goes out of scope.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// The dialogs need a single-threaded apartment. The calling thread gets its own for the call; one
// already in the multi-threaded apartment lends the call to a short-lived thread of its own.
template <typename R>
R in_apartment(const std::function<R()>& body) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (SUCCEEDED(hr)) {
    R result = body();
    CoUninitialize();
    return result;
  }
  if (hr != RPC_E_CHANGED_MODE) return fail(hresult_text("COM could not be started for the file dialog", hr));
  std::optional<R> result;
  try {
    std::thread([&] { result = in_apartment<R>(body); }).join();
  } catch (const std::exception& e) {
    return fail(std::string("no thread for the file dialog: ") + e.what());
  }
  return std::move(*result);
}

Result<std::filesystem::path> item_path(IShellItem* item) {
  PWSTR name = nullptr;
  const HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(hr) || !name) return fail(hresult_text("the chosen item has no file-system path", hr));
  std::filesystem::path path(name);
  CoTaskMemFree(name);
  return path;
}

bool cancelled(HRESULT hr) { return hr == HRESULT_FROM_WIN32(ERROR_CANCELLED); }

Result<std::vector<std::filesystem::path>> show_open() {
  ComPtr<IFileDialog> made;
  HRESULT hr = create_file_dialog(FileDialogKind::open, made.out());
  if (FAILED(hr)) return fail(hresult_text("the open dialog could not be created", hr));
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(hr = made->QueryInterface(IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.out()))))
    return fail(hresult_text("the open dialog could not be created", hr));
  hr = dialog->Show(nullptr);
  if (cancelled(hr)) return std::vector<std::filesystem::path>{};
  if (FAILED(hr)) return fail(hresult_text("the open dialog could not be shown", hr));
  ComPtr<IShellItemArray> items;
  DWORD count = 0;
  if (FAILED(hr = dialog->GetResults(items.out())) || FAILED(hr = items->GetCount(&count)))
    return fail(hresult_text("the open dialog's choice could not be read", hr));
  std::vector<std::filesystem::path> paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    if (FAILED(hr = items->GetItemAt(i, item.out())))
      return fail(hresult_text("the open dialog's choice could not be read", hr));
    auto path = item_path(item.p);
    if (!path) return fail(path.error());
    paths.push_back(std::move(*path));
  }
  return paths;
}

Result<std::optional<std::filesystem::path>> show_save(const std::string& suggested_name) {
  auto name = util::utf8_to_utf16(suggested_name);
  if (!name) return fail("the suggested file name is not UTF-8");
  const std::wstring wide_name(name->begin(), name->end());
  ComPtr<IFileDialog> dialog;
  HRESULT hr = create_file_dialog(FileDialogKind::save, dialog.out());
  if (FAILED(hr)) return fail(hresult_text("the save dialog could not be created", hr));
  if (FAILED(hr = dialog->SetFileName(wide_name.c_str())))
    return fail(hresult_text("the save dialog could not be set up", hr));
  hr = dialog->Show(nullptr);
  if (cancelled(hr)) return std::optional<std::filesystem::path>{};
  if (FAILED(hr)) return fail(hresult_text("the save dialog could not be shown", hr));
  ComPtr<IShellItem> item;
  if (FAILED(hr = dialog->GetResult(item.out())))
    return fail(hresult_text("the save dialog's choice could not be read", hr));
  auto path = item_path(item.p);
  if (!path) return fail(path.error());
  return std::optional<std::filesystem::path>(std::move(*path));
}

class Win32FileDialogs final : public FileDialogs {
 public:
  Result<std::vector<std::filesystem::path>> open_files() override {
    return in_apartment<Result<std::vector<std::filesystem::path>>>(show_open);
  }
  Result<std::optional<std::filesystem::path>> save_file(const std::string& suggested_name) override {
    return in_apartment<Result<std::optional<std::filesystem::path>>>(
        [&suggested_name] { return show_save(suggested_name); });
  }
};

}  // namespace

HRESULT create_file_dialog(FileDialogKind kind, IFileDialog** dialog) {
  *dialog = nullptr;
  const bool open = kind == FileDialogKind::open;
  ComPtr<IFileDialog> made;
  HRESULT hr = CoCreateInstance(open ? CLSID_FileOpenDialog : CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileDialog, reinterpret_cast<void**>(made.out()));
  if (FAILED(hr)) return hr;
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(hr = made->GetOptions(&options))) return hr;
  options |= FOS_FORCEFILESYSTEM;
  if (open) options |= FOS_ALLOWMULTISELECT;
  if (FAILED(hr = made->SetOptions(options))) return hr;
  *dialog = std::exchange(made.p, nullptr);
  return S_OK;
}

std::shared_ptr<FileDialogs> make_system_file_dialogs() {
  try {
    return std::make_shared<Win32FileDialogs>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace lindevar::platform
