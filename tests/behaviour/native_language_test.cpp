// The shell's own texts in the user's language: the location prompt, the
// page's dialogs and the leave-page question, their titles and their
// direction; and the languages pages are offered.

#include <libsoup/soup.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/gobject_ptr.h"
#include "ui_helpers.h"
#include "user_language.h"

namespace kelto::testing {
namespace {

constexpr char kPage[] = "<!doctype html><p>panel</p>";

// What a user of one language sees. The expected texts are the catalog's,
// written out, so that a catalog that is missing or not found fails here.
struct LanguageRow {
  const char* name;
  const char* language;
  std::string application_name;
  std::string location_question;  // "{}" stands for the origin
  std::string explanation;
  std::string allow;
  std::string deny;
  std::string leave_question;
  std::string stay;
  std::string leave;
  GtkTextDirection direction;
};

const LanguageRow kLanguages[] = {
    {"Persian", "fa", "دستیارِ نوشتن", "اجازه می‌دهید {} از موقعیت مکانی شما باخبر شود؟",
     "پاسخ شما برای این صفحه تا بسته شدن برنامه به خاطر سپرده می‌شود.", "اجازه دادن", "رد کردن",
     "این صفحه را ترک می‌کنید؟", "ماندن در صفحه", "ترک صفحه", GTK_TEXT_DIR_RTL},
    {"English", "en", "Kelto Writing", "Allow {} to know your location?",
     "Your answer holds for this page until you close the application.", "Allow", "Deny", "Leave this page?",
     "Stay", "Leave", GTK_TEXT_DIR_LTR},
};

void PrintTo(const LanguageRow& row, std::ostream* out) { *out << row.name; }

std::string with_origin(const std::string& text, const std::string& origin) {
  std::string out = text;
  out.replace(out.find("{}"), 2, origin);
  return out;
}

std::string secondary_text(GtkDialog* dialog) {
  char* raw = nullptr;
  g_object_get(dialog, "secondary-text", &raw, nullptr);
  const runtime::GCharPtr text(raw);
  return text ? text.get() : "";
}

// The labels of the buttons inside `widget` without mnemonic marks, in the
// order they were added.
void collect_button_labels(GtkWidget* widget, std::vector<std::string>& labels) {
  if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) {
    std::string label = gtk_button_get_label(GTK_BUTTON(widget));
    std::erase(label, '_');
    labels.push_back(label);
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) collect_button_labels(GTK_WIDGET(c->data), labels);
  g_list_free(children);
}

std::vector<std::string> button_labels(GtkDialog* dialog) {
  std::vector<std::string> labels;
  collect_button_labels(GTK_WIDGET(dialog), labels);
  return labels;
}

class InUsersLanguage : public ShellTest, public ::testing::WithParamInterface<LanguageRow> {
 protected:
  InUsersLanguage() : language_(GetParam().language) {}


  // The dialog's title, parent, modality and direction, as every dialog of
  // the shell has them.
  void expect_shell_dialog(GtkDialog* dialog) {
    const LanguageRow& row = GetParam();
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), row.application_name);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(dialog)), row.direction);
  }

 private:
  UserLanguage language_;
};

TEST_P(InUsersLanguage, TheLocationPromptAsksInTheUsersLanguage) {
  const LanguageRow& row = GetParam();
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  run_js("navigator.geolocation.getCurrentPosition(() => {}, () => {}); return null;");
  GtkDialog* prompt = wait_for_dialog();
  ASSERT_NE(prompt, nullptr) << "no location prompt";
  expect_shell_dialog(prompt);
  EXPECT_EQ(dialog_text(prompt), with_origin(row.location_question, settings::kPanelOrigin));
  EXPECT_EQ(secondary_text(prompt), row.explanation);
  EXPECT_EQ(button_labels(prompt), (std::vector<std::string>{row.deny, row.allow}));
  EXPECT_TRUE(press_button(prompt, row.deny));
}

// Where the desktop reads no desktop file, it shows the process's
// application name; the program's name stays the identifier, by which the
// desktop matches the windows to the desktop file.
TEST_P(InUsersLanguage, TheDesktopKnowsTheApplicationByItsName) {
  const LanguageRow& row = GetParam();
  // GLib takes a process's name once: an earlier test of this process may
  // have named it in another language.
  const char* earlier = g_get_application_name();
  if (g_strcmp0(earlier, g_get_prgname()) != 0 && row.application_name != earlier) {
    GTEST_SKIP() << "named \"" << earlier << "\" by an earlier test of this process";
  }
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  EXPECT_STREQ(g_get_application_name(), row.application_name.c_str());
  EXPECT_STREQ(atk_object_get_name(atk_get_root()), row.application_name.c_str()) << "as screen readers list it";
  EXPECT_STREQ(g_get_prgname(), settings::kIdentifier);
  EXPECT_STREQ(gdk_get_program_class(), settings::kIdentifier);
}

// What the page does and how the user answers, and what the page gets.
struct PageDialogRow {
  const char* name;
  const char* call;  // an expression whose value the page keeps
  const char* message;
  GtkResponseType response;
  const char* typed;  // put in the prompt's entry first, if any
  nlohmann::json expected;
};

const PageDialogRow kPageDialogs[] = {
    {"Alert", "alert('saved') ?? 'closed'", "saved", GTK_RESPONSE_OK, nullptr, "closed"},
    {"ConfirmOk", "confirm('keep?')", "keep?", GTK_RESPONSE_OK, nullptr, true},
    {"ConfirmCancel", "confirm('keep?')", "keep?", GTK_RESPONSE_CANCEL, nullptr, false},
    {"ConfirmClosed", "confirm('keep?')", "keep?", GTK_RESPONSE_DELETE_EVENT, nullptr, false},
    {"PromptOk", "prompt('name?', 'draft')", "name?", GTK_RESPONSE_OK, "نامه", "نامه"},
    {"PromptDefault", "prompt('name?', 'draft')", "name?", GTK_RESPONSE_OK, nullptr, "draft"},
    {"PromptCancel", "prompt('name?', 'draft')", "name?", GTK_RESPONSE_CANCEL, "نامه", nullptr},
};

GtkEntry* entry_in(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return GTK_ENTRY(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkEntry* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = entry_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

TEST_P(InUsersLanguage, PageDialogsAreTheApplicationsAndAnswerThePage) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  for (const PageDialogRow& dialog_row : kPageDialogs) {
    SCOPED_TRACE(dialog_row.name);
    // The call blocks the page until it is answered, so nothing waits for
    // this script's end.
    run_js("window.__answer = null; return null;");
    const std::string script = std::string("window.__answer = [") + dialog_row.call + "];";
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    GtkDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr) << "no dialog for " << dialog_row.call;
    expect_shell_dialog(dialog);
    EXPECT_EQ(dialog_text(dialog), dialog_row.message);
    if (dialog_row.typed) {
      GtkEntry* entry = entry_in(GTK_WIDGET(dialog));
      ASSERT_NE(entry, nullptr);
      gtk_entry_set_text(entry, dialog_row.typed);
    }
    gtk_dialog_response(dialog, dialog_row.response);
    nlohmann::json answer;
    ASSERT_TRUE(wait_until([&] { return !(answer = run_js("return window.__answer ?? null;")).is_null(); }))
        << "the page got no answer";
    EXPECT_EQ(answer, nlohmann::json::array({dialog_row.expected}));
    EXPECT_TRUE(dialogs_over(window()).empty());
  }
}

TEST_P(InUsersLanguage, LeavingAPageThatAsksToBeKeptAsksTheUser) {
  const LanguageRow& row = GetParam();
  // The engine asks only for a page the user has done something in.
  constexpr char kKeptPage[] = R"(<!doctype html><textarea autofocus style="width:100%;height:200px"></textarea>
    <script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });</script>)";
  start_shell(kKeptPage);
  ASSERT_TRUE(wait_for_load());
  click_at(view(), 40, 40);
  run_js("window.__marker = 'still here'; return null;");

  webkit_web_view_reload(view());
  GtkDialog* question = wait_for_dialog();
  ASSERT_NE(question, nullptr) << "leaving asked nothing";
  expect_shell_dialog(question);
  EXPECT_EQ(dialog_text(question), row.leave_question);
  SignalWait reloaded(view(), "load-changed");
  EXPECT_TRUE(press_button(question, row.stay)) << "no button " << row.stay;
  // A reload the answer let go on would have started before the page's
  // answer to a later script.
  page_round_trip();
  EXPECT_FALSE(reloaded.arrived()) << "the page was reloaded";
  EXPECT_EQ(run_js("return window.__marker;"), "still here");

  const int loads = loads_finished();
  webkit_web_view_reload(view());
  GtkDialog* again = wait_for_dialog();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(press_button(again, row.leave)) << "no button " << row.leave;
  EXPECT_TRUE(wait_until([&] { return loads_finished() > loads; })) << "the page was kept";
}

INSTANTIATE_TEST_SUITE_P(Languages, InUsersLanguage, ::testing::ValuesIn(kLanguages),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// --- The languages pages are offered -------------------------------------

// A plain HTTP server on loopback that keeps the Accept-Language of every
// request it answers.
class LanguageRecorder {
 public:
  LanguageRecorder() : server_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(server_.get(), nullptr, on_request, this, nullptr);
    GError* raw = nullptr;
    soup_server_listen_local(server_.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw);
    runtime::GErrorPtr error(raw);
    GSList* uris = soup_server_get_uris(server_.get());
    if (uris) {
      runtime::GCharPtr text(g_uri_to_string(static_cast<GUri*>(uris->data)));
      address_ = text.get();
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  const std::string& address() const { return address_; }
  const std::vector<std::string>& accept_languages() const { return accept_languages_; }

 private:
  static void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) noexcept {
    const char* header =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Accept-Language");
    static_cast<LanguageRecorder*>(self)->accept_languages_.emplace_back(header ? header : "");
    static constexpr char kBody[] = "<!doctype html><p>page</p>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kBody, sizeof kBody - 1);
  }

  runtime::GObjectPtr<SoupServer> server_;
  std::string address_;
  std::vector<std::string> accept_languages_;
};

// The tags of an Accept-Language value in its order, lower case, without
// their weights.
std::vector<std::string> tags_of(const std::string& header) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t comma = std::min(header.find(',', start), header.size());
    std::string item = header.substr(start, comma - start);
    item = item.substr(0, item.find(';'));
    std::erase(item, ' ');
    if (!item.empty()) tags.push_back(runtime::ascii_lowercase(item));
    start = comma + 1;
  }
  return tags;
}

std::vector<std::string> lower_case(std::vector<std::string> tags) {
  for (auto& tag : tags) tag = runtime::ascii_lowercase(tag);
  return tags;
}

struct PageLanguageRow {
  const char* name;
  const char* language;  // LANGUAGE
  const char* locale;    // LC_ALL
  std::vector<std::string> expected;
};

const PageLanguageRow kPageLanguages[] = {
    {"CLocale", "", "C", {"fa-IR", "en"}},
    {"PosixLocale", "", "POSIX", {"fa-IR", "en"}},
    {"PersianLanguage", "fa", "C.UTF-8", {"fa", "en-US", "en"}},
    {"PersianUser", "fa_IR:fa", "C.UTF-8", {"fa-IR", "fa", "en-US", "en"}},
    {"GermanUserWhoReadsEnglish", "de_AT:en_GB", "C.UTF-8", {"de-AT", "de", "en-GB", "en"}},
};

void PrintTo(const PageLanguageRow& row, std::ostream* out) { *out << row.name; }

class PageLanguages : public ShellTest, public ::testing::WithParamInterface<PageLanguageRow> {
 protected:
  PageLanguages() : language_(GetParam().language, GetParam().locale) {}

 private:
  UserLanguage language_;
};

TEST_P(PageLanguages, NavigatorAndAcceptLanguageFollowTheUsersLocale) {
  const PageLanguageRow& row = GetParam();
  LanguageRecorder server;
  ASSERT_FALSE(server.address().empty()) << "the loopback server did not start";
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  // The engine tells pages the first language only, whatever the list
  // (fewer traits to tell users apart by); the whole list goes to servers.
  EXPECT_EQ(run_js("return navigator.languages;"), nlohmann::json::array({row.expected.front()}));
  EXPECT_EQ(run_js("return navigator.language;"), row.expected.front());

  const int loads = loads_finished();
  webkit_web_view_load_uri(view(), server.address().c_str());
  ASSERT_TRUE(wait_until([&] { return loads_finished() > loads; }));
  ASSERT_FALSE(server.accept_languages().empty()) << "no request reached the server";
  EXPECT_EQ(tags_of(server.accept_languages().front()), lower_case(row.expected))
      << server.accept_languages().front();
}

INSTANTIATE_TEST_SUITE_P(Locales, PageLanguages, ::testing::ValuesIn(kPageLanguages),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kelto::testing
