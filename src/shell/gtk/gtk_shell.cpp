// The GTK backend's loop: the display, gtk_main, and waking the main thread through an idle source.

#include "shell/gtk/gtk_shell.hpp"

#include "shell/gtk/gtk_shell_impl.hpp"

namespace lindevar::shell {

std::shared_ptr<GtkShell> GtkShell::create(ApplicationContext context, ShellCallbacks callbacks,
                                           boost::asio::any_io_executor executor, std::optional<PageProbe> probe) {
  auto impl = std::make_shared<Impl>(std::move(context), std::move(callbacks), std::move(executor), std::move(probe));
  std::shared_ptr<GtkShell> shell(new GtkShell(impl));
  impl->set_handle(shell);
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : CoreShell(impl), impl_(std::move(impl)) {}

Result<void> GtkShell::Impl::open() {
  if (!context().access) return fail("the shell has no access rules");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  g_set_prgname("lindevar");
  return {};
}

void GtkShell::Impl::run_loop() { gtk_main(); }

void GtkShell::Impl::stop_loop() { gtk_main_quit(); }

bool GtkShell::Impl::wake() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<ShellCore>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<ShellCore>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<ShellCore>*>(data); });
  return true;
}

}  // namespace lindevar::shell
