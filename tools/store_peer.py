#!/usr/bin/env python3
"""The store's project read and save as a plain Python sqlite3 program would make them.

Runs on the database that store_bench builds (store_bench starts it and compares): get_project
opens a connection, reads the project row, lists the project's atom ids, and loads every atom
(its row, task metadata, template, parameter sets and data examples) as dict rows; save_project
writes the document it read back in one transaction with the same statements as the store
(project row, atoms, task metadata, workflows, links).

Two ways of reading:
- per call (the default): every atom is loaded on a connection of its own, opened and closed
  for that atom;
- --kept-connection LOG_FILE: every atom is loaded on the one connection of get_project, and
  the program logs what the store logs (one info line per atom, the project lines) to LOG_FILE
  in the store's log layout, so both sides pay for the same log output.

Usage: store_peer.py DATABASE PROJECT_ID [--kept-connection LOG_FILE]
Prints: "get_project <seconds>" and "save_project <seconds>".
"""

import argparse
import json
import logging
import sqlite3
import time

LOGGER = logging.getLogger("ravik.db.store_gateway")


def dict_factory(cursor, row):
    return {column[0]: row[index] for index, column in enumerate(cursor.description)}


def connect(path):
    connection = sqlite3.connect(path, timeout=5.0)
    connection.row_factory = dict_factory
    return connection


def optional_map(text):
    return json.loads(text) if text else {}


class AtomSource:
    """Hands get_atom a connection: a new one per atom, or the one kept by get_project."""

    def __init__(self, path, kept):
        self.path = path
        self.kept = connect(path) if kept else None

    def open(self):
        return self.kept if self.kept is not None else connect(self.path)

    def release(self, connection):
        if connection is not self.kept:
            connection.close()

    def close(self):
        if self.kept is not None:
            self.kept.close()


def get_atom(source, atom_id):
    LOGGER.info("Getting atom with ID: %s", atom_id)
    connection = source.open()
    try:
        cursor = connection.cursor()
        cursor.execute("SELECT * FROM atoms WHERE atom_id = ?", (atom_id,))
        row = cursor.fetchone()
        if row is None:
            return None
        atom = {key: row[key] for key in ("atom_id", "provider", "file_path", "line_number", "detector", "model")}
        atom["id"] = atom.pop("atom_id")
        cursor.execute("SELECT * FROM atom_metadata WHERE atom_id = ?", (atom_id,))
        metadata = cursor.fetchone()
        if metadata is not None:
            atom["atom_metadata"] = metadata
        cursor.execute("SELECT * FROM atom_templates WHERE atom_id = ?", (atom_id,))
        template = cursor.fetchone()
        if template is not None:
            atom["template"] = {key: template[key] for key in ("template", "version", "created_at")}
            cursor.execute(
                "SELECT * FROM template_params WHERE template_id = ? ORDER BY created_at DESC", (atom_id,))
            atom["template_params"] = [
                {"id": row["id"], "parameters": json.loads(row["parameters"]), "created_at": row["created_at"],
                 "metadata": optional_map(row["metadata"])}
                for row in cursor.fetchall()]
        cursor.execute("SELECT * FROM atom_data WHERE atom_id = ? ORDER BY created_at DESC", (atom_id,))
        atom["data"] = [
            {"id": row["id"], "input_data": json.loads(row["input_data"]),
             "output_data": json.loads(row["output_data"]), "created_at": row["created_at"],
             "metadata": optional_map(row["metadata"])}
            for row in cursor.fetchall()]
        return atom
    finally:
        source.release(connection)


def get_project(source, project_id):
    LOGGER.info("Getting project with ID: %s", project_id)
    connection = source.open()
    try:
        cursor = connection.cursor()
        cursor.execute("SELECT * FROM projects WHERE id = ?", (project_id,))
        row = cursor.fetchone()
        if row is None:
            return None
        document = json.loads(row["data"])
        document["db_id"] = row["id"]
        cursor.execute("SELECT atom_id FROM atoms WHERE project_id = ?", (project_id,))
        atoms = []
        for atom_row in cursor.fetchall():
            atom = get_atom(source, atom_row["atom_id"])
            if atom is not None:
                atoms.append(atom)
        document["atoms"] = atoms
        return document
    finally:
        source.release(connection)


def save_project(path, document):
    LOGGER.info("Saving project to database: %s", document.get("repo_path", "unknown"))
    connection = connect(path)
    try:
        cursor = connection.cursor()
        repo_path = document["repo_path"]
        name = repo_path.rsplit("/", 1)[-1]
        text = json.dumps(document)
        cursor.execute("SELECT id FROM projects WHERE path = ?", (repo_path,))
        row = cursor.fetchone()
        if row:
            project_id = row["id"]
            cursor.execute("UPDATE projects SET name = ?, timestamp = ?, data = ? WHERE id = ?",
                           (name, document["timestamp"], text, project_id))
            cursor.execute("DELETE FROM workflows WHERE project_id = ?", (project_id,))
        else:
            cursor.execute("INSERT INTO projects (name, path, timestamp, data) VALUES (?, ?, ?, ?)",
                           (name, repo_path, document["timestamp"], text))
            project_id = cursor.lastrowid
        for atom in document.get("atoms", []):
            fields = (project_id, atom["provider"], atom["file_path"], atom["line_number"],
                      atom.get("model", "unknown"), atom.get("detector", "unknown"))
            cursor.execute("SELECT atom_id FROM atoms WHERE atom_id = ?", (atom["id"],))
            if cursor.fetchone():
                cursor.execute("UPDATE atoms SET project_id = ?, provider = ?, file_path = ?, line_number = ?, "
                               "model = ?, detector = ? WHERE atom_id = ?", fields + (atom["id"],))
            else:
                cursor.execute("INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
                               "detector) VALUES (?, ?, ?, ?, ?, ?, ?)", (atom["id"],) + fields)
            metadata = atom.get("atom_metadata")
            if metadata:
                values = tuple(metadata.get(key) for key in
                               ("task_type", "input_format", "output_format", "domain", "style"))
                values += (metadata.get("target_samples", 100), time.time())
                cursor.execute("SELECT atom_id FROM atom_metadata WHERE atom_id = ?", (atom["id"],))
                if cursor.fetchone():
                    cursor.execute("UPDATE atom_metadata SET task_type = ?, input_format = ?, output_format = ?, "
                                   "domain = ?, style = ?, target_samples = ?, created_at = ? WHERE atom_id = ?",
                                   values + (atom["id"],))
                else:
                    cursor.execute("INSERT INTO atom_metadata (atom_id, task_type, input_format, output_format, "
                                   "domain, style, target_samples, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                   (atom["id"],) + values)
        workflow_ids = {}
        for workflow in document.get("workflows", []):
            cursor.execute("INSERT INTO workflows (project_id, name, type, description) VALUES (?, ?, ?, ?)",
                           (project_id, workflow["name"], workflow["type"], workflow.get("description", "")))
            workflow_ids[workflow["name"]] = cursor.lastrowid
        sequence_num = 0
        for workflow_name, atom_id in document.get("graph", {}).get("edges", {}).get("workflow_to_atom", []):
            if workflow_name not in workflow_ids:
                continue
            cursor.execute("SELECT atom_id FROM atoms WHERE atom_id = ?", (atom_id,))
            if not cursor.fetchone():
                continue
            cursor.execute("INSERT INTO workflow_atoms (workflow_id, atom_id, sequence_num) VALUES (?, ?, ?)",
                           (workflow_ids[workflow_name], atom_id, sequence_num))
            sequence_num += 1
        connection.commit()
        LOGGER.info("Project saved successfully with ID: %s", project_id)
        return project_id
    finally:
        connection.close()


def main():
    parser = argparse.ArgumentParser(description="The store's project read and save in Python.")
    parser.add_argument("database")
    parser.add_argument("project_id", type=int)
    parser.add_argument("--kept-connection", metavar="LOG_FILE",
                        help="read every atom on one connection and log as the store does")
    arguments = parser.parse_args()
    path, project_id = arguments.database, arguments.project_id
    if arguments.kept_connection:
        logging.basicConfig(filename=arguments.kept_connection, level=logging.INFO,
                            format="%(asctime)s %(levelname).3s: %(message)s - %(name)s +%(lineno)03d")
    source = AtomSource(path, kept=bool(arguments.kept_connection))
    started = time.perf_counter()
    try:
        document = get_project(source, project_id)
    finally:
        source.close()
    print("get_project %.3f" % (time.perf_counter() - started))
    if document is None:
        raise SystemExit("project %d not found" % project_id)
    started = time.perf_counter()
    save_project(path, document)
    print("save_project %.3f" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
