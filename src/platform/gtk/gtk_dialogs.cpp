/*
 * Shows the backend's message boxes, questions and file pickers in two styles. The GtkPlatform
 * methods build a dialog, hand its callback to the response signal and return at once; the answer
 * arrives later from the main loop, and the handler then releases the dialog. The start-up class
 * instead blocks in gtk_dialog_run, destroys the dialog itself and, for a folder, returns the
 * answer directly. Both styles share the message box builder, while the start-up folder dialog is
 * built separately from the native pickers.
 */
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_internal.h"

namespace nimbrel::gtk {

namespace {

// Keeps a callback until its dialog answers. A dialog destroyed without a response answers
// "no" / none through the same path (GTK sends GTK_RESPONSE_DELETE_EVENT or NONE).
template<typename Callback> struct Pending {
    Callback done;
};

// Ties the callback to the dialog's response signal. The handler is a plain function pointer and
// cannot capture, so the callback travels in a heap-allocated Pending, which GLib deletes when the
// signal connection goes away, answered or not. The handler must cast its data to a Pending of
// exactly the type deduced for Callback here.
template<typename Callback>
void connect_response(GObject* dialog, Callback done, void (*handler)(GObject*, gint, gpointer))
{
    auto* pending = new Pending<Callback> { std::move(done) };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(handler), pending,
        [](gpointer p, GClosure*) noexcept { delete static_cast<Pending<Callback>*>(p); }, GConnectFlags(0));
}

GtkWidget* message_dialog(
    GtkMessageType type, GtkButtonsType buttons, std::string const& title, std::string const& body)
{
    // The body goes through "%s" because GTK takes a printf format here; a text such as "50% done"
    // would otherwise be read as one.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

// The caller owns the returned reference and has to drop it; GTK does not keep a native chooser
// alive by itself as it does a top-level window.
GtkFileChooserNative* chooser(
    GtkFileChooserAction action, std::string const& title, std::filesystem::path const& start_dir)
{
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), nullptr, action, "_Select", "_Cancel");
    if (!start_dir.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), start_dir.c_str());
    return native;
}

std::optional<std::filesystem::path> chosen(GtkFileChooserNative* native, gint response)
{
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    // GTK gives no name when the selection has no local path, which counts as no choice.
    if (!name)
        return std::nullopt;
    return std::filesystem::path(name);
}

using PickDone = std::function<void(std::optional<std::filesystem::path>)>;

void pick(GtkFileChooserAction action, std::string const& title, std::filesystem::path const& start_dir,
    std::vector<FileFilter> const& filters, PickDone done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    GtkFileChooserNative* native = chooser(action, title, start_dir);
    for (auto const& wanted : filters) {
        // The chooser takes the floating reference.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (auto const& type : wanted.mime_types)
            gtk_file_filter_add_mime_type(filter, type.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
    connect_response(G_OBJECT(native), std::move(done), [](GObject* object, gint response, gpointer data) noexcept {
        auto* native_dialog = GTK_FILE_CHOOSER_NATIVE(object);
        // The file name is read from the chooser just before the callback is called, so the unref
        // has to come after this block.
        guarded("picker answer", [&] {
            auto done_now = std::move(static_cast<Pending<PickDone>*>(data)->done);
            if (done_now)
                done_now(chosen(native_dialog, response));
        });
        // Drops our reference; the closure data goes with the object.
        g_object_unref(native_dialog);
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkStartupUi final : public StartupUi {
public:
    void show_info(std::string_view title, std::string_view body) override { run(GTK_MESSAGE_INFO, title, body); }
    void show_error(std::string_view title, std::string_view body) override { run(GTK_MESSAGE_ERROR, title, body); }

    std::optional<std::filesystem::path> pick_folder(
        std::string_view title, std::filesystem::path const& start_dir, std::string_view note) override
    {
        // gtk_dialog_run is a loop of its own.
        NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
        // A dialog of GTK's own rather than the native chooser: only it can show the note.
        GtkWidget* dialog
            = gtk_file_chooser_dialog_new(std::string(title).c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_default_size(GTK_WINDOW(dialog), 760, 520);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        if (!start_dir.empty())
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_dir.c_str());
        if (!note.empty()) {
            GtkWidget* label = gtk_label_new(std::string(note).c_str());
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), label);
        }
        gint const response = gtk_dialog_run(GTK_DIALOG(dialog));
        std::optional<std::filesystem::path> answer;
        if (response == GTK_RESPONSE_ACCEPT) {
            // The name has to be read while the dialog still exists; any response other than
            // accept leaves the answer empty.
            g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name)
                answer = std::filesystem::path(name);
        }
        gtk_widget_destroy(dialog);
        flush();
        return answer;
    }

private:
    static void run(GtkMessageType type, std::string_view title, std::string_view body)
    {
        NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
        // GTK needs null-terminated strings, which a string_view does not promise, hence the
        // copies.
        GtkWidget* dialog = message_dialog(type, GTK_BUTTONS_OK, std::string(title), std::string(body));
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        flush();
    }

    // Lets the closed dialog leave the screen before start-up goes on.
    static void flush()
    {
        // Runs only what is already waiting: FALSE keeps an iteration from blocking when nothing
        // is left.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
    }
};

}

void GtkPlatform::show_message(
    MessageKind kind, std::string const& title, std::string const& body, std::function<void()> done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    GtkWidget* dialog = message_dialog(
        kind == MessageKind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, body);
    // The builder made the box modal, which suits the blocking start-up use; here the other
    // windows stay usable while it is open.
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    connect_response(G_OBJECT(dialog), std::move(done), [](GObject* object, gint, gpointer data) noexcept {
        // Taken out before the destroy, because the Pending belongs to the signal connection that
        // goes away with the dialog. The box is destroyed before the callback runs, so a dialog
        // the callback opens does not have to share the screen with it.
        auto done_now = std::move(static_cast<Pending<std::function<void()>>*>(data)->done);
        gtk_widget_destroy(GTK_WIDGET(object));
        guarded("message answer", [&] {
            if (done_now)
                done_now();
        });
    });
    gtk_widget_show(dialog);
}

void GtkPlatform::confirm(std::string const& title, std::string const& body, std::function<void(bool)> done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    GtkWidget* dialog = message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, body);
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    connect_response(G_OBJECT(dialog), std::move(done), [](GObject* object, gint response, gpointer data) noexcept {
        auto done_now = std::move(static_cast<Pending<std::function<void(bool)>>*>(data)->done);
        gtk_widget_destroy(GTK_WIDGET(object));
        // Only Yes counts as true; No, Escape and closing the window all answer false.
        guarded("confirm answer", [&] {
            if (done_now)
                done_now(response == GTK_RESPONSE_YES);
        });
    });
    gtk_widget_show(dialog);
}

void GtkPlatform::pick_folder(std::string const& title, std::filesystem::path const& start_dir, PickDone done)
{
    // A folder choice takes no filters, hence the empty list.
    pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, start_dir, {}, std::move(done));
}

void GtkPlatform::pick_file(std::string const& title, std::filesystem::path const& start_dir,
    std::vector<FileFilter> const& filters, PickDone done)
{
    pick(GTK_FILE_CHOOSER_ACTION_OPEN, title, start_dir, filters, std::move(done));
}

}

namespace nimbrel {

Result<std::unique_ptr<StartupUi>> create_gtk_startup_ui()
{
    // GTK must be initialised before a dialog is built. create_gtk_platform makes the same call,
    // in either order, since a successful initialisation is not repeated.
    TRY(init_gtk_backend());
    return std::unique_ptr<StartupUi>(std::make_unique<gtk::GtkStartupUi>());
}

}
