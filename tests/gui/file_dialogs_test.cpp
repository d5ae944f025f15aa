// GTK's file chooser behind FileDialogs: a worker thread asks, this thread (GTK's main thread)
// plays the user on the real dialog.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "gui/gui_fixture.hpp"
#include "platform/dialogs/file_dialogs.hpp"

namespace lindevar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<fs::path>;

// One wait, and all of a test's waits together: a test with many waits still ends well within
// the test main's limit when each of them comes late.
constexpr auto kTimeout = 10s;
constexpr auto kTestBudget = 70s;

// Runs `work` on a thread of its own; unlike std::async, dropping the future never waits, so a
// dialog that never answers fails the test instead of hanging it.
template <typename F>
auto on_worker(F work) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(work));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

class GtkFileDialogsTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::FileDialogs> dialogs_;
  fs::path dir_;
  const std::chrono::steady_clock::time_point budget_end_ = std::chrono::steady_clock::now() + kTestBudget;

  void SetUp() override {
    LINDEVAR_REQUIRE_DISPLAY();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dialogs_ = platform::make_system_file_dialogs();
    ASSERT_TRUE(dialogs_);
    dir_ = fs::temp_directory_path() / ("lindevar-dialogs-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }

  void TearDown() override {
    if (!dialogs_) return;
    // Closes what a failed test left open, which answers its waiting worker.
    while (GtkWidget* left = find_chooser(std::nullopt)) gtk_widget_destroy(left);
    // Outside the budget, which a failed test may have spent.
    const auto settled = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < settled)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs GTK's main loop on this thread until `done` or `timeout`, or the test's budget runs out.
  template <typename F>
  bool pump_until(F done, std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = std::min(std::chrono::steady_clock::now() + timeout, budget_end_);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  template <typename T>
  bool pump_until_ready(std::future<T>& f) {
    return pump_until([&] { return f.wait_for(0s) == std::future_status::ready; });
  }

  // A shown file chooser of `action` (any when nullopt), or null.
  static GtkWidget* find_chooser(std::optional<GtkFileChooserAction> action) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it && !found; it = it->next) {
      auto* widget = GTK_WIDGET(it->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
          (!action || gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget)) == *action))
        found = widget;
    }
    g_list_free(windows);
    return found;
  }

  GtkWidget* wait_for_chooser(GtkFileChooserAction action) {
    GtkWidget* found = nullptr;
    pump_until([&] { return (found = find_chooser(action)) != nullptr; });
    return found;
  }

  fs::path make_file(const std::string& name) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << name;
    return path;
  }

  static std::string current_name(GtkWidget* chooser) {
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    std::string text = name ? name : "";
    g_free(name);
    return text;
  }
  static fs::path current_folder(GtkWidget* chooser) {
    gchar* name = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    fs::path path{std::string(name ? name : "")};
    g_free(name);
    return path;
  }
  static Paths selected(GtkWidget* chooser) {
    Paths paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* it = names; it; it = it->next) paths.emplace_back(std::string(static_cast<char*>(it->data)));
    g_slist_free_full(names, g_free);
    return paths;
  }
  static std::optional<fs::path> chosen_name(GtkWidget* chooser) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (!name) return std::nullopt;
    fs::path path{std::string(name)};
    g_free(name);
    return path;
  }
};

TEST_F(GtkFileDialogsTest, OpenReturnsTheSelectedFilesInTheDialogsOrder) {
  const Paths files = {make_file("b.txt"), make_file("фото 1.png"), make_file("a.txt")};
  auto answer = on_worker([d = dialogs_] { return d->open_files(); });

  GtkWidget* chooser = wait_for_chooser(GTK_FILE_CHOOSER_ACTION_OPEN);
  ASSERT_TRUE(chooser) << "no open dialog appeared";
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), nullptr);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), nullptr);
  // The folder holds just these files. The chooser reads it in the background and selects only
  // rows it has read, so keep selecting all until every file is.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir_.c_str()));
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == dir_; }));
  Paths shown;
  ASSERT_TRUE(pump_until([&] {
    gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
    return (shown = selected(chooser)).size() == files.size();
  })) << "selected " << shown.size() << " of " << files.size();
  EXPECT_EQ(std::set<fs::path>(shown.begin(), shown.end()), std::set<fs::path>(files.begin(), files.end()));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(pump_until_ready(answer)) << "open_files() did not return";
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, shown);
  EXPECT_FALSE(find_chooser(std::nullopt)) << "the dialog stayed open";
}

TEST_F(GtkFileDialogsTest, SaveOffersTheSuggestedNameAndReturnsTheChosenPath) {
  auto answer = on_worker([d = dialogs_] { return d->save_file("отчёт.pdf"); });

  GtkWidget* chooser = wait_for_chooser(GTK_FILE_CHOOSER_ACTION_SAVE);
  ASSERT_TRUE(chooser) << "no save dialog appeared";
  EXPECT_EQ(current_name(chooser), "отчёт.pdf");
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), nullptr);
  const fs::path expected = dir_ / "отчёт.pdf";
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir_.c_str()));
  ASSERT_TRUE(pump_until([&] { return chosen_name(chooser) == expected; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(pump_until_ready(answer)) << "save_file() did not return";
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional(expected));
  EXPECT_FALSE(find_chooser(std::nullopt)) << "the dialog stayed open";
}

// Cancel, closing the window and the dialog going away unanswered all count as cancelled.
TEST_F(GtkFileDialogsTest, EveryWayOfNotChoosingCancels) {
  struct Way {
    const char* name;
    void (*end)(GtkWidget*);
  };
  const Way ways[] = {
      {"cancel button", [](GtkWidget* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL); }},
      {"window closed", [](GtkWidget* w) { gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT); }},
      {"destroyed", [](GtkWidget* w) { gtk_widget_destroy(w); }},
  };
  const fs::path existing = make_file("a.txt");
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto opened = on_worker([d = dialogs_] { return d->open_files(); });
    GtkWidget* chooser = wait_for_chooser(GTK_FILE_CHOOSER_ACTION_OPEN);
    ASSERT_TRUE(chooser);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), existing.c_str());
    way.end(chooser);
    ASSERT_TRUE(pump_until_ready(opened));
    auto open_result = opened.get();
    ASSERT_TRUE(open_result) << open_result.error();
    EXPECT_EQ(*open_result, Paths{});

    auto saved = on_worker([d = dialogs_] { return d->save_file("x.txt"); });
    chooser = wait_for_chooser(GTK_FILE_CHOOSER_ACTION_SAVE);
    ASSERT_TRUE(chooser);
    way.end(chooser);
    ASSERT_TRUE(pump_until_ready(saved));
    auto save_result = saved.get();
    ASSERT_TRUE(save_result) << save_result.error();
    EXPECT_EQ(*save_result, std::nullopt);
    EXPECT_FALSE(find_chooser(std::nullopt)) << "the dialog stayed open";
  }
}

// A GUI callback asking would wait for its own thread forever.
TEST_F(GtkFileDialogsTest, CallOnTheMainLoopFailsInsteadOfHanging) {
  // Should the call hang after all, this thread is stuck in it: end the process from outside.
  std::promise<void> finished;
  std::thread watchdog([done = finished.get_future()] {
    if (done.wait_for(kTimeout) == std::future_status::timeout) {
      std::fputs("open_files() on the main loop hung\n", stderr);
      std::_Exit(1);
    }
  });
  struct Asked {
    platform::FileDialogs* dialogs;
    std::optional<Result<Paths>> result;
  } asked{dialogs_.get(), std::nullopt};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Asked*>(data);
        a->result = a->dialogs->open_files();
        return G_SOURCE_REMOVE;
      },
      &asked);
  const bool returned = pump_until([&] { return asked.result.has_value(); });
  finished.set_value();
  watchdog.join();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(*asked.result);
  EXPECT_FALSE(find_chooser(std::nullopt));
}

}  // namespace
}  // namespace lindevar::testing
