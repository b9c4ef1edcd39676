/*
 * Turns opened documents into records of gFiles and ends a collection that cannot go on with
 * CollectingStopped. An assembly is recorded before the documents it references, and room in the
 * list is checked ahead of each of them. Nothing here takes records back, so those added before a
 * stop stay listed.
 */
#include "FileProcessing.h"

#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "RecordRows.h"
#include "clsFiles.h"

namespace {
QString Unreadable(const QString& documentPath) {
    return QStringLiteral("The document \"%1\" could not be read, so the list ends there.")
        .arg(documentPath);
}

QString UnreadableReferences(const QString& documentPath) {
    return QStringLiteral(
               "The documents that \"%1\" references could not be read, so the "
               "list ends with it.")
        .arg(documentPath);
}

// A failing server call while a chosen document is collected ends the collecting with a
// message that says what could not be read, and why.
template <typename Step>
auto Reading(const QString& failure, Step step) {
    try {
        return step();
    } catch (const MirrowError& error) {
        // The carriage return parts what could not be read from the server's reason. Only
        // MirrowError is translated; a CollectingStopped raised inside the step passes through
        // unchanged.
        throw CollectingStopped((failure + QLatin1Char('\r') + error.Description()).toStdString());
    }
}

void RecordDocument(const MirrowDocument& document) {
    const QString path = document.FullFileName();
    RequireRoomInList(path);
    Reading(Unreadable(path), [&] { AddDocumentRecord(document); });
}
}  // namespace

void AddDocumentRecord(const MirrowDocument& document) {
    auto record = std::make_shared<clsFile>();
    record->SetReservation(ReservationTextsOf(document.State()));
    record->SetBrowserName(document.DisplayName());
    record->SetFileName(GetFileName(document.FullFileName()));
    record->SetFilePath(GetParentFolder(document.FullFileName()));
    // Added last, so that an error thrown while the document is read leaves no half-filled record
    // in the list.
    gFiles->Add(record);
}

void CollectAssembly(const QString& fullPath) {
    const auto document = Reading(Unreadable(fullPath), [&] { return gServer->Open(fullPath); });
    RecordDocument(*document);
    // The document is already recorded here, so when its references fail the list does end with
    // it, as the message says.
    CollectReferencedDocuments(
        Reading(UnreadableReferences(fullPath), [&] { return document->ReferencedDocuments(); }));
}

void CollectReferencedDocuments(const std::vector<std::shared_ptr<MirrowDocument>>& documents) {
    for (const auto& document : documents) {
        if (document) {
            RecordDocument(*document);
        }
    }
}

void RequireRoomInList(const QString& documentPath) {
    if (!gFiles->IsFull()) {
        return;
    }
    // The path is filled in last: a "%1" inside a file name would otherwise be replaced by a later
    // arg.
    throw CollectingStopped(
        QStringLiteral("The list is full: it holds %1 documents, the most it can hold.\r"
                       "Collecting stopped at \"%2\"; that document and those after it are not "
                       "listed.")
            .arg(clsFiles::kMaxRecords)
            .arg(documentPath)
            .toStdString());
}
