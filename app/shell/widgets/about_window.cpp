/*
 * Builds the whole About window in its constructor from the bundle dictionary it is given; nothing
 * is updated afterwards. The texts come from the helpers of about_info.h, stacked in one centred
 * column, and the two buttons pass their address to openExternalURL. makeAboutWindow supplies the
 * running bundle's dictionary.
 */
#include "app/shell/widgets/about_window.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/about_info.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"

namespace corvane::app {

using ui::NamedColour;

AboutWindow::AboutWindow(const platform::BundleInfoDictionary& info, QWidget* parent) : SceneWidget(parent)
{
    setObjectName("about-corvane");
    setWindowTitle("About Corvane");
    setFixedWidth(400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 26);
    layout->setSpacing(14);
    // Keeps the window at its layout's size hint, so its height follows the content, for instance
    // one line less without a commit.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(applicationIconLabel(84, this), 0, Qt::AlignHCenter);

    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    auto* name = textLabel("Corvane", TextStyle::title2, NamedColour::label, this, FontWeight::semibold);
    names->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = textLabel(aboutVersionLine(info), TextStyle::callout, NamedColour::secondaryLabel, this);
    version->setObjectName("VersionLine");
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(version, 0, Qt::AlignHCenter);
    // Without a commit no label is made at all, so no empty line or extra spacing remains.
    if (const auto commit = aboutGitCommit(info)) {
        auto* line = textLabel(*commit, TextStyle::caption, NamedColour::tertiaryLabel, this);
        line->setObjectName("CommitLine");
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        names->addWidget(line, 0, Qt::AlignHCenter);
    }
    layout->addLayout(names);

    auto* description = textLabel(kAboutDescription, TextStyle::subheadline, NamedColour::secondaryLabel, this);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    description->setContentsMargins(8, 0, 8, 0);
    // 400 less the two side margins of 28 leaves 344. The fixed width lets the wrapped text work
    // out its height, and holds the content at the window's width.
    description->setFixedWidth(400 - 56);
    layout->addWidget(description);

    auto* links = new QHBoxLayout;
    links->setSpacing(10);
    links->addStretch(1);
    auto link = [&](const char* title, const char* symbol, std::string_view url) {
        auto* button = new QPushButton(title, this);
        button->setIcon(QIcon(symbolPixmap(symbol, 16, NamedColour::label)));
        button->setMinimumHeight(30);
        // The view is copied into the handler but its characters are not: the text passed as url
        // must outlive the button.
        QObject::connect(button, &QPushButton::clicked, this, [url] { openExternalURL(url); });
        links->addWidget(button);
    };
    link("Documentation", "book", kDocumentationURL);
    link("Changelog", "sparkles", kChangelogURL);
    links->addStretch(1);
    layout->addLayout(links);
    layout->addWidget(textLabel(aboutCopyrightLine(info), TextStyle::caption, NamedColour::tertiaryLabel, this), 0,
                      Qt::AlignHCenter);
}

std::unique_ptr<SceneWindow> makeAboutWindow()
{
    // With no bundle information the dictionary is empty, and the window still opens, with dashes
    // for the version and build.
    return makeSceneWindow(new AboutWindow(platform::appBundleInfo().value_or(platform::BundleInfoDictionary{})));
}

}  // namespace corvane::app
