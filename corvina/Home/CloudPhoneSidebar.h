#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>

class CloudPhoneControlButton;
class QAbstractButton;
class QWidget;

// The column of icon buttons along the right edge of a device window: the navigation group
// (back, home, overview) stacked up from the bottom, and the function group (ping read-out,
// quality, volume, rotation, snapshot, key mapping) stacked down from the top. A column too short
// for every function button first shrinks its buttons and gaps, then moves the rest behind a
// "cloud-phone-more" button that opens a small floating strip of them.
//
// The sidebar decides nothing about the device: a click reaches the window through `Host::act`,
// which applies the window's guard.
class CloudPhoneSidebar : public QObject {
public:
    enum class ControlButtonID {
        back, home, overview, ping, quality, volumeUp, volumeDown, rotation, snapshot, keyboardMapping,
        install, previous, next
    };

    struct Layout {
        bool isCompact = false;
        double buttonHeight = 40;
        double spacing = 6;
        int visibleFunctionCount = 0;
        bool operator==(const Layout&) const = default;
    };

    struct Descriptor {
        ControlButtonID id;
        std::string imageName;
        // The label's localisation key; none for the three navigation buttons and the ping.
        std::optional<std::string> titleKey;
    };

    struct Host {
        std::function<QString(const std::string& key)> localized;
        // A click on a button of the column or of the strip; `sender` is the clicked button.
        std::function<void(ControlButtonID, QWidget* sender)> act;
        // The window frame's height, none without a window.
        std::function<std::optional<double>()> windowFrameHeight;
        std::function<std::string()> currentQuality;
        std::function<int()> currentRTT;
        // No round trip measured since the link went down or play stopped: the ping shows no figure.
        std::function<bool()> roundTripUnknown;
    };

    static constexpr double kButtonSide = 40;
    static constexpr double kGap = 6;
    static constexpr double kCompactButtonSide = 30;
    static constexpr double kCompactGap = 2;
    static constexpr double kTitledThreshold = 420;
    static constexpr int kStripOffset = 8;

    CloudPhoneSidebar(QWidget& column, Host host);
    ~CloudPhoneSidebar() override;

    static std::string rawValue(ControlButtonID id);
    // The 13 rows in table order (snapshot before rotation); a fresh list on every call.
    static std::vector<Descriptor> controlButtonDescriptors();
    static Layout computeSidebarLayout(int functionCount, int navigationCount, double height);
    static std::string qualityImageName(const std::string& quality);
    static std::string pingTitleText(int rtt, std::optional<double> windowFrameHeight);
    static QColor pingColor(int rtt);
    // The read-out while no link is up: a dash in grey, never a stale figure in green.
    static constexpr const char* kPingDownText = "--";
    static constexpr const char* kPingDownColor = "#8E8E93";

    QString controlButtonTitle(ControlButtonID id) const;
    CloudPhoneControlButton* button(ControlButtonID id) const;
    QAbstractButton* overflowButton() const;
    QWidget* overflowWindow() const { return overflowWindow_; }

    // Recomputes the layout for the column's height; re-applies it only when something changed.
    void layoutSidebarButtons();
    void refreshPingButton();
    void updateQualityButton(const QString& tooltip, bool enabled);
    // Every label in the current language: tooltips, accessibility names, the "more" button and
    // an open strip's items.
    void refreshLocalizedTexts();
    // The key-mapping button shows whether the panel is open.
    void showKeyMappingPanelOpen(bool open);
    void toggleOverflowMenu(QWidget* sender);
    void closeOverflowMenu();

    const std::optional<Layout>& sidebarLayout() const { return sidebarLayout_; }
    const std::vector<ControlButtonID>& sidebarVisibleIDs() const { return sidebarVisibleIDs_; }
    const std::vector<ControlButtonID>& sidebarNavigationIDs() const { return sidebarNavigationIDs_; }
    const std::vector<ControlButtonID>& overflowButtonIDs() const { return overflowButtonIDs_; }
    int layoutApplyCount() const { return layoutApplies_; }

    std::vector<ControlButtonID> visibleBottomButtons{ControlButtonID::overview, ControlButtonID::home,
                                                      ControlButtonID::back};
    std::vector<ControlButtonID> visibleRightButtons{ControlButtonID::ping,       ControlButtonID::quality,
                                                     ControlButtonID::volumeUp,   ControlButtonID::volumeDown,
                                                     ControlButtonID::rotation,   ControlButtonID::snapshot,
                                                     ControlButtonID::keyboardMapping};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControlButtons();
    CloudPhoneControlButton* makeControlButton(const Descriptor& descriptor);
    void placeButtons();
    QString localized(const std::string& key) const;

    QWidget& column_;
    Host host_;
    std::map<ControlButtonID, CloudPhoneControlButton*> buttonRegistry_;
    CloudPhoneControlButton* overflowButton_ = nullptr;
    QPointer<QWidget> overflowWindow_;
    std::optional<Layout> sidebarLayout_;
    std::vector<ControlButtonID> sidebarVisibleIDs_;
    std::vector<ControlButtonID> sidebarNavigationIDs_;
    std::vector<ControlButtonID> overflowButtonIDs_;
    int layoutApplies_ = 0;
};
