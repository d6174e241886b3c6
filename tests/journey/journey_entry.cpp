// Another program's text field, as a user dictates into one: a window with a single GTK entry
// whose text is written to FILE on every change (replaced whole, so a reader never sees half
// a write).
//
//   kelvra_journey_entry FILE      (prints "ready" once its window is on screen)

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_file;

void on_changed(GtkEditable* editable, gpointer) {
  const gchar* text = gtk_entry_get_text(GTK_ENTRY(editable));
  GError* error = nullptr;
  if (!g_file_set_contents(g_file.c_str(), text, -1, &error)) {
    std::fprintf(stderr, "kelvra_journey_entry: %s\n", error->message);
    g_error_free(error);
  }
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvra_journey_entry FILE\n");
    return 2;
  }
  g_file = argv[1];

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kelvra journey entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
