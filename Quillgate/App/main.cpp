#include "App/AppModel.h"
#include "App/QuillgateApp.h"
#include "Views/Theme.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    qg::theme::apply(app);
    qg::QuillgateApp quillgate(qg::AppModel::shared());
    quillgate.show();
    return app.exec();
}
