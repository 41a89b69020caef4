#pragma once
// A file-name edit: the browse button opens a file dialog whose choice (a full path) becomes
// the text. The dialog starts at the field's path when its directory part exists, else in
// initialDir.
#include "ui/ButtonEdit.h"
#include "ui/Dialogs.h"

namespace velmora::ui {

class FileNameEdit : public ButtonEdit {
    Q_OBJECT
    Q_PROPERTY(QString filter READ filter WRITE setFilter)
    Q_PROPERTY(bool overwritePrompt READ overwritePrompt WRITE setOverwritePrompt)
    Q_PROPERTY(bool pathMustExist READ pathMustExist WRITE setPathMustExist)

public:
    explicit FileNameEdit(QWidget* parent = nullptr);

    QString fileName() const { return text(); }

    // "Caption|*.a;*.b|..." form; empty for none.
    QString filter() const { return filter_; }
    void setFilter(const QString& f) { filter_ = f; }
    bool overwritePrompt() const { return options_.overwritePrompt; }
    void setOverwritePrompt(bool on) { options_.overwritePrompt = on; }
    bool pathMustExist() const { return options_.pathMustExist; }
    void setPathMustExist(bool on) { options_.pathMustExist = on; }

    // Where the next dialog starts.
    QString dialogStart() const;

protected:
    QString runDialog() override;

private:
    QString filter_;
    FileDialogOptions options_;
};

} // namespace velmora::ui
